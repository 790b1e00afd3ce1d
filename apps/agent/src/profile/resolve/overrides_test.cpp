// Project overrides, support-filament rerouting and the slice snapshot built from them.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "profile/resolve/config.hpp"
#include "profile/resolve/project_overrides.hpp"
#include "profile/resolve/slice_config.hpp"
#include "profile/resolve/support_reroute.hpp"
#include "profile/settings/values.hpp"

namespace {

using nlohmann::json;
using profile::active_set::ActiveSet;
using profile::resolve::ResolvedConfig;
using record::SettingValue;
using record::SourceLayer;

// Except for the table of slot numbers, the tests parse the embedded catalog, resolve a small
// active set into a configuration of defaults, then alter that configuration and check what the
// resolve functions make of it. The configuration is a value of its own: a change to the set shows
// only after defaults is called again, which is why the tests that alter the set resolve it
// afterwards. Refusals are compared as whole texts, so a new wording in the code needs a change
// here too.
profile::settings::SettingsSchema overrides_catalog() {
  return *profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
}

// Two heads; spools 0 and 1 on head 0, spool 2 on head 1.
ActiveSet two_heads() {
  // Three spools on two heads keep the two indexes apart: spool 1 sits on head 0, so code that
  // takes a head number for a spool position reaches the wrong map.
  ActiveSet set;
  set.extruder_count = 2;
  set.spool_count = 3;
  set.slots = {{.slot_idx = 0}, {.slot_idx = 1}};
  set.spools = {{.spool_idx = 0, .head_idx = 0},
                {.spool_idx = 1, .head_idx = 0},
                {.spool_idx = 2, .head_idx = 1}};
  return set;
}

ResolvedConfig defaults(const ActiveSet& set, const profile::settings::SettingsSchema& cat) {
  auto config = profile::resolve::build_resolved_config(set, {}, {}, cat, nullptr, std::nullopt);
  // The error is read only when the check fails, since gtest evaluates the streamed part on
  // failure alone. EXPECT is used because ASSERT needs a void function; after a failure the test
  // goes on with an empty configuration.
  EXPECT_TRUE(config) << config.error().text();
  return config ? *config : ResolvedConfig{};
}

// Folds both outcomes into one string, so a table can hold "ok" beside the refusal texts. The
// configuration is changed in place, also by the entries that precede a refused one.
std::string apply(ResolvedConfig& config, const ActiveSet& set,
                  const profile::settings::SettingsSchema& cat, json overrides) {
  auto r = profile::resolve::apply_project_overrides(config, set, cat,
                                                     json{{"project_overrides", overrides}});
  return r ? "ok" : r.error();
}

TEST(ProjectOverrides, RefusalsName) {
  auto cat = overrides_catalog();
  // One key in two scopes, as a catalog of another version may have it.
  auto twin = *cat.find_any("layer_height");
  // With the twin, layer_height without a scope matches two definitions and is refused, while
  // naming Process leaves one match and passes.
  twin.scope = record::SettingScope::Machine;
  cat.defs.push_back(twin);
  const auto set = two_heads();
  // An empty array is a valid list that changes nothing, but null under a present key fails to
  // read. wall_loops asked for in the Filament scope matches no definition, so it counts as
  // unknown. slot_idx 3 matches neither head 0 nor head 1. The last row takes its text from the
  // validator, which the override code passes on unchanged.
  struct Case {
    json overrides;
    std::string outcome;
  } cases[] = {
      {json::array(), "ok"},
      {json(nullptr), "invalid type: null, expected a sequence"},
      {json::array({{{"key", "nope"}, {"value", 1}}}), "unknown project setting: nope"},
      {json::array({{{"key", "wall_loops"}, {"scope", "Filament"}, {"value", 1}}}),
       "unknown project setting: wall_loops"},
      {json::array({{{"key", "layer_height"}, {"value", 0.3}}}),
       "setting layer_height lives in several scopes: name one"},
      {json::array({{{"key", "layer_height"}, {"scope", "Process"}, {"value", 0.3}}}), "ok"},
      {json::array({{{"key", "nozzle_diameter_real"}, {"value", 0.4}}}),
       "physical-only setting: nozzle_diameter_real"},
      {json::array({{{"key", "retraction_length"}, {"slot_idx", 3}, {"value", 1.0}}}),
       "no spool for head 3"},
      {json::array({{{"key", "wall_loops"}, {"value", "many"}}}),
       profile::settings::validate_setting_value(*cat.find_any("wall_loops"), SettingValue("many"))
           .error()
           .text()},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh configuration, so the rows that succeed leave nothing behind for the
    // next.
    auto config = defaults(set, cat);
    EXPECT_EQ(apply(config, set, cat, c.overrides), c.outcome) << c.overrides.dump();
  }
}

TEST(ProjectOverrides, ReachTheHeadsSpoolsAndTheirExtruders) {
  const auto cat = overrides_catalog();
  const auto set = two_heads();
  auto config = defaults(set, cat);
  // No slot_idx means head 0, so 2.5 goes to the maps of spools 0 and 1 and leaves spool 2 on head
  // 1 alone. The two wall_loops entries are applied in list order.
  ASSERT_EQ(apply(config, set, cat,
                  json::array({{{"key", "filament_retraction_length"}, {"value", 2.5}},
                               {{"key", "wall_loops"}, {"value", 2}},
                               {{"key", "wall_loops"}, {"value", 5}}})),
            "ok");
  EXPECT_EQ(config.process.at("wall_loops").value, SettingValue(5));  // the later one wins
  EXPECT_EQ(config.process.at("wall_loops").source, SourceLayer::AiSuggestion);
  for (std::size_t spool : {0u, 1u}) {
    EXPECT_EQ(config.filaments[spool].at("filament_retraction_length").value, SettingValue(2.5));
    // The engine's name of the setting follows, and the head's extruder takes it over.
    EXPECT_EQ(config.filaments[spool].at("filament_retract_length").value, SettingValue(2.5));
    EXPECT_EQ(config.extruders[spool].at("retraction_length").value, SettingValue(2.5));
    // The extruder was not overridden itself: its value came over from the filament, and the
    // source says so instead of AiSuggestion.
    EXPECT_EQ(config.extruders[spool].at("retraction_length").source,
              SourceLayer::FilamentCrossScopeOverride);
  }
  // These two checks tell something only while the default differs from 2.5.
  EXPECT_NE(config.filaments[2].at("filament_retraction_length").value, SettingValue(2.5));
  EXPECT_NE(config.extruders[2].at("retraction_length").value, SettingValue(2.5));
}

TEST(ProjectOverrides, LockedAndUnresolvedEntries) {
  const auto cat = overrides_catalog();
  auto set = two_heads();
  auto config = defaults(set, cat);
  // A user's lock does not stop an override; only CalibrationOnly and FullyLocked do.
  config.process.at("wall_loops").lock_level = record::LockLevel::UserLocked;
  config.process.at("top_shell_layers").lock_level = record::LockLevel::CalibrationOnly;
  EXPECT_EQ(apply(config, set, cat, json::array({{{"key", "wall_loops"}, {"value", 4}}})), "ok");
  EXPECT_EQ(apply(config, set, cat, json::array({{{"key", "top_shell_layers"}, {"value", 4}}})),
            "locked setting: top_shell_layers");
  // Head 1's spool has no head slot: its extruder map is empty.
  set.slots.pop_back();
  // Spool 2 still names head 1, so the override finds a target map, but the key is not in it. That
  // gives "unresolved setting" where a head with no spool would give "no spool for head 1".
  config = defaults(set, cat);
  EXPECT_EQ(apply(config, set, cat,
                  json::array({{{"key", "retraction_length"}, {"slot_idx", 1}, {"value", 1.0}}})),
            "unresolved setting: retraction_length");
}

TEST(SupportReroute, SlotNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // Slot numbers count from one and positions from zero, so 2 gives 1, and 0 or less gives
    // nothing. Text may carry blanks or a plus but no fraction, and true is not read as 1. The two
    // oversized values differ: text that overflows is refused, while 1e300 is clamped to the
    // largest signed 64-bit number before one is taken off.
    SettingValue value;
    std::optional<std::uint64_t> position;
  } cases[] = {
      {SettingValue(2), 1},
      {SettingValue(" 2 "), 1},
      {SettingValue("+2"), 1},
      {SettingValue("2.5"), {}},
      {SettingValue(2.0), 1},
      {SettingValue(2.5), {}},
      {SettingValue(0), {}},
      {SettingValue(-3), {}},
      {SettingValue("-"), {}},
      {SettingValue(""), {}},
      {SettingValue(nan), {}},
      {SettingValue(true), {}},
      {SettingValue("99999999999999999999"), {}},
      {SettingValue(1e300), std::numeric_limits<std::int64_t>::max() - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile::resolve::parse_slot_number(c.value), c.position) << c.value.to_compact();
  }
}

TEST(SupportReroute, ReportsOtherHeadsAndRewritesToTheChosenSpool) {
  const auto cat = overrides_catalog();
  auto set = two_heads();
  // Set before resolving, because the plan used below is part of the resolved configuration.
  set.print_head = 1;
  auto config = defaults(set, cat);
  ASSERT_TRUE(config.print_head_plan);
  // Spool 1 is fed by head 0; spool 3 by the print head; spool 6 does not exist.
  config.process["support_filament_index"].value = SettingValue(1);
  // Number 3 is position 2, on head 1, the print head itself, so this key is not reported.
  config.process["support_interface_filament"].value = SettingValue(3);
  auto reroutes = profile::resolve::check_support_filament_slots(config);
  ASSERT_EQ(reroutes.size(), 1u);
  EXPECT_EQ(reroutes[0].key, "support_filament_index");
  // Number 1 is position 0, which head 0 feeds.
  EXPECT_EQ(reroutes[0].from_head, 0u);
  config.process["support_interface_filament"].value = SettingValue(6);
  reroutes = profile::resolve::check_support_filament_slots(config);
  ASSERT_EQ(reroutes.size(), 2u);
  // Number 6 is position 5, where there is no spool to ask for its head, so the position itself is
  // reported.
  EXPECT_EQ(reroutes[1].from_head, 5u);

  std::map<std::string, SettingValue> values{{"support_filament_index", SettingValue(0)}};
  // The print head's spool is at position 2, written as 3. The 0 is replaced as well, so a key
  // need not name a wrong spool to be rewritten.
  profile::resolve::reroute_support_filament_keys(values, *config.print_head_plan);
  EXPECT_EQ(values.at("support_filament_index"), SettingValue(3));
  EXPECT_EQ(values.at("support_interface_filament"), SettingValue(3));  // absent: added

  // The numbers 1 and 6 are still in the configuration; without a plan there is no print head to
  // compare them with.
  config.print_head_plan.reset();
  EXPECT_TRUE(profile::resolve::check_support_filament_slots(config).empty());
}

TEST(SliceConfig, SnapshotOfATwoHeadSet) {
  const auto cat = overrides_catalog();
  auto set = two_heads();
  auto config = defaults(set, cat);
  // Set under the catalog's key, and expected in the snapshot under the engine's name,
  // filament_colour.
  config.filaments[0]["filament_color_hex"].value = SettingValue("#FF0000");
  config.extruders[2]["role"].value = SettingValue("support");
  auto snapshot = profile::resolve::build_slice_config(config, cat);
  EXPECT_EQ(snapshot.schema_version, cat.schema_version);
  EXPECT_EQ(snapshot.filaments.size(), 3u);
  EXPECT_EQ(snapshot.filaments[0].at("filament_colour"), SettingValue("#FF0000"));
  // Extruders are counted by spool, not by head: two heads with three spools give three entries.
  ASSERT_EQ(snapshot.extruders.size(), 3u);
  EXPECT_EQ(snapshot.extruders[0].filament_colour, "#FF0000");
  EXPECT_DOUBLE_EQ(snapshot.extruders[1].nozzle_diameter, 0.4);
  // Only the extruder given a role above is listed; the others, left at their defaults, add no
  // entry.
  ASSERT_EQ(snapshot.role_mapping.size(), 1u);
  EXPECT_EQ(snapshot.role_mapping[0].extruder_slot, 2u);
  EXPECT_FALSE(snapshot.print_head);
  EXPECT_EQ(snapshot.profile_snapshot_hash.size(), 64u);
  const auto written = record::to_value(snapshot);
  // An empty print head leaves the key out altogether and is not written as null.
  EXPECT_FALSE(written.contains("print_head"));

  // Another value, another digest; a print head rewrites the support spools.
  set.print_head = 1;
  // Resolving again also drops the colour and the role set above, so the digests differ by more
  // than the print head.
  config = defaults(set, cat);
  auto single = profile::resolve::build_slice_config(config, cat);
  EXPECT_EQ(single.print_head, 1u);
  EXPECT_EQ(single.process.at("support_filament_index"), SettingValue(3));
  EXPECT_NE(single.profile_snapshot_hash, snapshot.profile_snapshot_hash);
}

}  // namespace
