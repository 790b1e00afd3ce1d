/*
 * Checks which nozzle disagreements are reported, in what order and in what words, on a set and
 * configuration built by hand. The fixture lays out two heads and three spools, and the tests vary
 * the nozzle settings, one extruder map or the chosen head. Presets are not resolved here, so the
 * lists in the set and the configuration have to be kept aligned by spool position.
 */
#include "profile/resolve/nozzle_maps.hpp"

#include <gtest/gtest.h>

#include "profile/profile_testing.hpp"

namespace {

using namespace profile::testing;
using profile::resolve::NozzleConflict;
using profile::resolve::NozzleConflictKind;
using record::SettingValue;

const record::Uuid kMapsProcess = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01");
const record::Uuid kExt0 = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e01");
const record::Uuid kExt1 = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e02");
const record::Uuid kFilA = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01");
const record::Uuid kFilB = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c02");

// Fills in the value alone and leaves source and lock level at their defaults, as the nozzle
// comparison reads nothing else from an entry.
profile::resolve::ResolvedMap map_of(const std::string& key, SettingValue v) {
  profile::resolve::ResolvedMap m;
  m[key].value = std::move(v);
  return m;
}

// Two heads (0.4 and 0.6 mm), three spools: A and B on head 0, A again on head 1.
struct Fixture {
  profile::active_set::ActiveSet set;
  profile::resolve::ResolvedConfig config;
  Fixture(SettingValue process_nozzle, SettingValue fil_a, SettingValue fil_b) {
    set.process_preset_id = kMapsProcess;
    // More than one extruder is required for head_slot_map to give a plan, which the last test
    // depends on.
    set.extruder_count = 2;
    set.slots = {{0, kExt0, std::nullopt, record::BindingOrigin::User},
                 {1, kExt1, std::nullopt, record::BindingOrigin::User}};
    // Fields run spool index, filament preset, head index. Preset A sits on both heads, so a
    // single setting can clash on one and fit the other.
    set.spools = {{0, kFilA, 0, std::nullopt, record::BindingOrigin::User},
                  {1, kFilB, 0, std::nullopt, record::BindingOrigin::User},
                  {2, kFilA, 1, std::nullopt, record::BindingOrigin::User}};
    config.process = map_of("process_for_nozzle", process_nozzle);
    // One map per spool, so head 0's diameter appears twice. Head 1's is given as text to cover
    // diameters that arrive as strings.
    config.extruders = {map_of("nozzle_diameter", SettingValue(0.4)),
                        map_of("nozzle_diameter", SettingValue(0.4)),
                        map_of("nozzle_diameter", SettingValue(std::string("0.6")))};
    config.filaments = {map_of("filament_for_nozzle", fil_a), map_of("filament_for_nozzle", fil_b),
                        map_of("filament_for_nozzle", fil_a)};
  }
};

TEST(NozzleMaps, ConflictsPerHeadInSlotOrder) {
  Fixture f(SettingValue(std::string("0.4")), SettingValue(std::string(" 0.6 ")),
            SettingValue(std::string("any")));
  auto maps = profile::resolve::nozzle_profile_maps(f.set, f.config);
  EXPECT_EQ(maps.head_nozzles, (std::map<std::uint32_t, double>{{0, 0.4}, {1, 0.6}}));
  EXPECT_EQ(maps.process_for_nozzle, 0.4);
  // Spool 1 is missing because "any" names no nozzle; the padded " 0.6 " still reads as 0.6 for
  // spools 0 and 2.
  EXPECT_EQ(maps.filament_for_nozzle, (std::map<std::uint32_t, double>{{0, 0.6}, {2, 0.6}}));
  // On head 0 the process fits at 0.4 and filament A, made for 0.6, does not. On head 1 it is the
  // reverse: A fits and the process clashes. The order comes from the slots, not from the kind of
  // conflict.
  EXPECT_EQ(maps.conflicts, (std::vector<NozzleConflict>{
                                {kFilA, 0.6, 0.4, 0, NozzleConflictKind::Filament},
                                {kMapsProcess, 0.4, 0.6, 1, NozzleConflictKind::Process},
                            }));
  EXPECT_EQ(profile::resolve::nozzle_sync::format_conflicts(maps.conflicts),
            "nozzle mismatch — head 1: filament expects 0.6 mm, extruder has 0.4 mm; head 2: "
            "process expects 0.4 mm, extruder has 0.6 mm; pass allow_nozzle_mismatch to slice "
            "anyway");
  EXPECT_EQ(profile::resolve::nozzle_sync::conflict_text_ru(maps.conflicts[0]),
            "T0: материал сделан под сопло 0,6 мм, в экструдере головы 0,4 мм");
}

TEST(NozzleMaps, WithinToleranceOrUnreadableIsNoConflict) {
  // Filament A is 0.005 mm away from head 0's nozzle, inside the 0.01 mm tolerance. Integer 0 for
  // B is not a diameter and names no nozzle.
  Fixture f(SettingValue(std::string("any")), SettingValue(0.405), SettingValue(std::int64_t{0}));
  // Takes head 1 out of the comparison by making its diameter unusable.
  f.config.extruders[2] = map_of("nozzle_diameter", SettingValue(std::int64_t{0}));
  auto maps = profile::resolve::nozzle_profile_maps(f.set, f.config);
  EXPECT_FALSE(maps.process_for_nozzle);
  EXPECT_TRUE(maps.conflicts.empty());
  EXPECT_EQ(maps.head_nozzles.size(), 1u);  // head 1 has no usable diameter
}

TEST(NozzleMaps, PrintHeadPlanJudgesOnlyThatHead) {
  // Both filaments would clash with the 0.4 mm nozzle of head 0, so their absence from the result
  // proves that this head was skipped.
  Fixture f(SettingValue(std::string("0.4")), SettingValue(std::string("0.6")),
            SettingValue(std::string("0.6")));
  f.set.print_head = 1;
  // Computed after print_head is set, because the plan is a snapshot and does not follow later
  // changes to the set.
  f.config.print_head_plan = profile::resolve::head_slot_map(f.set);
  ASSERT_TRUE(f.config.print_head_plan);
  auto maps = profile::resolve::nozzle_profile_maps(f.set, f.config);
  EXPECT_EQ(maps.conflicts, (std::vector<NozzleConflict>{
                                {kMapsProcess, 0.4, 0.6, 1, NozzleConflictKind::Process},
                            }));
  // Without a process preset the process value does not count.
  f.set.process_preset_id.reset();
  // The configuration still says 0.4 for the process and the plan still selects head 1, where
  // filament A fits at 0.6, so no other conflict can fill the list.
  EXPECT_TRUE(profile::resolve::nozzle_profile_maps(f.set, f.config).conflicts.empty());
}

}  // namespace
