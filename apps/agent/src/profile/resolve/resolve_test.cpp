/*
 * Checks preset resolution from the bottom up: walks along an inheritance chain, then the layer
 * chosen for one key, then a whole configuration for several spools and heads. The lineage and
 * per-key tests start from the same four-preset chain, whose deleted link shows what still passes
 * through a deleted preset and what does not. The tests change their own data part way, so the
 * order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include "profile/presets/lineage.hpp"
#include "profile/profile_testing.hpp"
#include "profile/resolve/config.hpp"
#include "profile/settings/settings_schema.hpp"

namespace {

using namespace profile::testing;
using profile::presets::PresetMap;
using profile::resolve::AiOverlay;
using profile::resolve::CalibrationValue;
using record::LockLevel;
using record::PresetKind;
using record::PresetSource;
using record::SettingScope;
using record::SettingValue;
using record::SourceLayer;

const auto kS = id("a1111111-2222-4333-8444-555555555555");
const auto kU = id("b1111111-2222-4333-8444-555555555555");
const auto kD = id("c1111111-2222-4333-8444-555555555555");
const auto kG = id("d1111111-2222-4333-8444-555555555555");

// Uses the catalog built into the program, so the keys resolved below must exist there; an unknown
// key would give an error instead of a value.
profile::settings::SettingsSchema catalog() {
  return *profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
}

// S (system) <- U (user) <- D (user, soft-deleted) <- G (user)
PresetMap chain() {
  PresetMap m;
  auto s = preset(kS.to_string(), PresetKind::Process, PresetSource::System);
  s.values = {{"wall_loops", SettingValue(2)}, {"layer_height", SettingValue(0.2)}};
  s.locks = {{"wall_loops", LockLevel::UserLocked}};
  auto u = preset(kU.to_string(), PresetKind::Process);
  u.inherits_id = kS;
  u.values = {{"top_shell_layers", SettingValue(5)}};
  auto d = preset(kD.to_string(), PresetKind::Process);
  d.inherits_id = kU;
  d.deleted_at = record::DateTime::from_unix(1);
  d.values = {{"bottom_shell_layers", SettingValue(9)}};
  // The lock sits on the deleted preset while the value it covers sits on its parent, so tests can
  // tell lock lookup from value lookup.
  d.locks = {{"top_shell_layers", LockLevel::FullyLocked}};
  auto g = preset(kG.to_string(), PresetKind::Process);
  g.inherits_id = kD;
  // The map takes copies, so this comes after the presets are filled in; later changes must go
  // through the map.
  for (auto* p : {&s, &u, &d, &g}) m.emplace(p->id, *p);
  return m;
}

TEST(Lineage, HeirsPassOverDeletedPresetsAndDetachMergesUpToTheAncestor) {
  auto m = chain();
  EXPECT_EQ(profile::presets::live_heirs(m, kU), std::vector<record::Uuid>{kG});
  // G names D as its parent, yet D is deleted and G counts as an heir of U, so D has none.
  EXPECT_TRUE(profile::presets::live_heirs(m, kD).empty());

  auto g = profile::presets::detach_heirs(m, kG, kU);
  ASSERT_TRUE(g) << g.error().text();
  // Detaching from U moves G up to U's own parent and copies in what U supplied, here
  // top_shell_layers = 5.
  EXPECT_EQ(g->inherits_id, kS);
  EXPECT_EQ(g->values.at("top_shell_layers"), SettingValue(5));
  EXPECT_FALSE(g->values.contains("bottom_shell_layers"));  // the deleted middle gives no values
  // Unlike its values, the deleted preset's locks are carried over into the merged result.
  EXPECT_EQ(g->locks.at("top_shell_layers"), LockLevel::FullyLocked);

  EXPECT_EQ(profile::presets::detach_heirs(m, kS, kG).error().text(),
            "other: " + kG.to_string() + " is not an ancestor of " + kS.to_string());
  // Once D is live again it stands between G and U, so U may no longer be skipped to and the error
  // names D.
  m.at(kD).deleted_at.reset();
  EXPECT_EQ(profile::presets::detach_heirs(m, kG, kU).error().text(),
            "other: " + kU.to_string() + " is not the nearest live ancestor of " + kG.to_string() +
                ": " + kD.to_string() + " is");
}

TEST(Lineage, AncestorIdsListAMissingParentThenStop) {
  auto m = chain();
  // Ancestors come nearest first, without the starting preset, and deleted ones are included.
  EXPECT_EQ(profile::presets::ancestor_ids(m, kG), (std::vector<record::Uuid>{kD, kU, kS}));
  m.erase(kU);
  // U's id is still known from D's parent field, but without its record the walk cannot go on to
  // S.
  EXPECT_EQ(profile::presets::ancestor_ids(m, kG), (std::vector<record::Uuid>{kD, kU}));
  // A preset that is its own parent must end the walk rather than loop or list itself.
  m.at(kS).inherits_id = kS;
  EXPECT_TRUE(profile::presets::ancestor_ids(m, kS).empty());
}

TEST(Resolve, LayersInOrderWithLocksAndCalibration) {
  const auto cat = catalog();
  auto m = chain();
  AiOverlay overlay;
  overlay[SettingScope::Process]["layer_height"] = {SettingValue(0.28), "01SUGGESTION"};
  using profile::resolve::resolve_key;

  // The value comes from U, two steps above G, while the lock comes from the deleted D in between.
  auto user = resolve_key(SettingScope::Process, kG, std::nullopt, "top_shell_layers", m, overlay,
                          cat, nullptr);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->source, SourceLayer::User);
  EXPECT_EQ(user->layer_preset_id, kU);
  EXPECT_EQ(user->lock_level, LockLevel::FullyLocked);

  // S also sets layer_height, to 0.2, but as a system preset it ranks below the overlay's 0.28.
  auto ai = resolve_key(SettingScope::Process, kG, std::nullopt, "layer_height", m, overlay, cat,
                        nullptr);
  EXPECT_EQ(ai->source, SourceLayer::AiSuggestion);
  EXPECT_EQ(ai->layer_suggestion_id, "01SUGGESTION");

  auto vendor =
      resolve_key(SettingScope::Process, kG, std::nullopt, "wall_loops", m, overlay, cat, nullptr);
  EXPECT_EQ(vendor->source, SourceLayer::VendorBase);
  EXPECT_EQ(vendor->layer_preset_id, kS);
  EXPECT_EQ(vendor->lock_level, LockLevel::UserLocked);

  // Without a preset there is no chain to read, so S's value and its lock both drop out.
  auto deflt = resolve_key(SettingScope::Process, std::nullopt, std::nullopt, "wall_loops", m,
                           overlay, cat, nullptr);
  EXPECT_EQ(deflt->source, SourceLayer::LibslicrDefault);
  EXPECT_EQ(deflt->lock_level, LockLevel::Open);

  // Measured values: every-slot rows apply anywhere, slot rows only to their slot; never
  // extruder_offset.
  const std::vector<CalibrationValue> rows = {{"nozzle_diameter", 1, SettingValue(0.6)},
                                              {"extruder_offset", -1, SettingValue("x")}};
  // The nozzle_diameter row is for slot 1, so slot 0 passes it by and gets the catalog default.
  auto slot0 = resolve_key(SettingScope::Extruder, std::nullopt, 0u, "nozzle_diameter", m, overlay,
                           cat, &rows);
  EXPECT_EQ(slot0->source, SourceLayer::LibslicrDefault);
  auto slot1 = resolve_key(SettingScope::Extruder, std::nullopt, 1u, "nozzle_diameter", m, overlay,
                           cat, &rows);
  EXPECT_EQ(slot1->source, SourceLayer::PhysicalCalibration);
  EXPECT_EQ(slot1->value, SettingValue(0.6));
  // The row's slot of -1 would fit slot 0; the key itself is what keeps the measured value out.
  auto offset = resolve_key(SettingScope::Extruder, std::nullopt, 0u, "extruder_offset", m, overlay,
                            cat, &rows);
  EXPECT_EQ(offset->source, SourceLayer::LibslicrDefault);

  EXPECT_EQ(resolve_key(SettingScope::Process, kG, std::nullopt, "nope", m, overlay, cat, nullptr)
                .error()
                .text(),
            "invalid setting key: nope");
  // Closes the chain into a loop: G, D, U, S and back to G. The lookup must report this as an
  // error instead of running on.
  m.at(kS).inherits_id = kG;
  EXPECT_EQ(
      resolve_key(SettingScope::Process, kG, std::nullopt, "wall_loops", m, overlay, cat, nullptr)
          .error()
          .kind(),
      profile::ProfileError::Kind::InheritanceCycle);
}

TEST(ResolveConfig, SpoolsHeadPlanAndCrossScope) {
  const auto cat = catalog();
  PresetMap m;
  auto fil = preset("e1111111-2222-4333-8444-555555555555", PresetKind::Filament);
  fil.values = {{"filament_retraction_length", SettingValue(1.5)}};
  m.emplace(fil.id, fil);
  profile::active_set::ActiveSet set;
  set.extruder_count = 2;
  set.spool_count = 3;
  set.print_head = 1;
  set.slots = {{0, std::nullopt, std::nullopt, record::BindingOrigin::User},
               {1, std::nullopt, std::nullopt, record::BindingOrigin::User}};
  // The third field is the head that feeds the spool. Spool 2 names head 7, although the set has
  // just two extruders.
  set.spools = {{0, fil.id, 0, std::nullopt, record::BindingOrigin::User},
                {1, std::nullopt, 1, std::nullopt, record::BindingOrigin::User},
                {2, std::nullopt, 7, std::nullopt, record::BindingOrigin::User}};
  auto config = profile::resolve::build_resolved_config(set, m, {}, cat, nullptr, "printer-1");
  ASSERT_TRUE(config) << config.error().text();
  // Extruder maps are counted per spool, not per head: three spools give three maps. Head 7 has no
  // slot, so the third is empty, while that spool's filament map is still filled.
  ASSERT_EQ(config->extruders.size(), 3u);
  EXPECT_TRUE(config->extruders[2].empty());
  EXPECT_FALSE(config->filaments[2].empty());
  // Spool 0's filament preset sets filament_retraction_length to 1.5, which replaces the
  // retraction_length of the head feeding it. Spool 1 has no preset, so its head keeps its own
  // value.
  EXPECT_EQ(config->extruders[0].at("retraction_length").source,
            SourceLayer::FilamentCrossScopeOverride);
  EXPECT_EQ(config->extruders[0].at("retraction_length").value, SettingValue(1.5));
  EXPECT_NE(config->extruders[1].at("retraction_length").source,
            SourceLayer::FilamentCrossScopeOverride);
  ASSERT_TRUE(config->print_head_plan);
  // The plan lists the feeding head of each spool in spool order. Print head 1 feeds spool 1,
  // which has no filament preset, hence has_filament is false.
  EXPECT_EQ(config->print_head_plan->heads, (std::vector<std::uint32_t>{0, 1, 7}));
  EXPECT_EQ(config->print_head_plan->spool, 1u);
  EXPECT_FALSE(config->print_head_plan->has_filament);
  EXPECT_TRUE(config->process.contains("temperature") ||
              config->filaments[0].contains("temperature"));
  // No spool is fed by head 2, as the spools use heads 0, 1 and 7, so no slot map can be made.
  set.print_head = 2;
  EXPECT_FALSE(profile::resolve::head_slot_map(set));

  profile::resolve::ResolvedMap map;
  map["p"].value =
      SettingValue(SettingValue::List{SettingValue(1), SettingValue(2.5), SettingValue(9)});
  map["q"].value = SettingValue(SettingValue::List{SettingValue(0.4)});
  map["f"].value = SettingValue(-2.7);
  // A pair is the first two numbers of a list, with integers widened to double and the extra 9
  // ignored. A list of one number gives no pair.
  EXPECT_EQ(profile::resolve::get_pair(map, "p"), (std::pair<double, double>{1.0, 2.5}));
  EXPECT_FALSE(profile::resolve::get_pair(map, "q"));
  // Conversion cuts towards zero: -2.7 becomes -2, where rounding or flooring would give -3.
  EXPECT_EQ(profile::resolve::get_i64(map, "f"), -2);
}

}  // namespace
