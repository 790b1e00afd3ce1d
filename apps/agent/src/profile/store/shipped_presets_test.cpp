// The shipped presets must pass the store's own checks, so a fresh agent starts on presets the
// interface can edit and slice with.
#include <gtest/gtest.h>

#include "profile/filament/material_icons.hpp"
#include "profile/presets/inheritance.hpp"
#include "profile/settings/settings_schema.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/init.hpp"
#include "profile/store/store.hpp"

namespace {

using record::PresetKind;

// Checks against the catalog embedded in the program, so neither a presets folder nor a database
// is needed.
TEST(ShippedPresets, PlausibleAndConsistent) {
  auto presets = profile::store::shipped_presets();
  ASSERT_TRUE(presets) << presets.error().text();
  auto catalog = profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
  ASSERT_TRUE(catalog);
  ASSERT_EQ(presets->size(), 8u);
  std::map<PresetKind, int> kinds;
  profile::presets::PresetMap by_id;
  // Filled in a pass of its own, so that a machine preset can look up its extruder below whatever
  // their order in the list.
  for (const auto& p : *presets) by_id.emplace(p.id, p);
  for (const auto& p : *presets) {
    ++kinds[p.kind];
    EXPECT_EQ(p.vendor_id, "vantrel");
    EXPECT_EQ(p.source, record::PresetSource::System);
    EXPECT_EQ(p.schema_version, 2u);
    // A key is looked up only in the scope of its preset's kind, so a process key placed in a
    // filament preset fails the test.
    auto scope = static_cast<record::SettingScope>(
        p.kind == PresetKind::Machine    ? record::SettingScope::Machine
        : p.kind == PresetKind::Process  ? record::SettingScope::Process
        : p.kind == PresetKind::Filament ? record::SettingScope::Filament
                                         : record::SettingScope::Extruder);
    for (const auto& [key, value] : p.values) {
      const auto* def = catalog->find(scope, key);
      // ASSERT stops before the null definition would be dereferenced.
      ASSERT_NE(def, nullptr) << p.display_name << ": " << key;
      auto ok = profile::settings::validate_setting_value(*def, value);
      EXPECT_TRUE(ok) << p.display_name << ": " << (ok ? "" : ok.error().text());
    }
    for (const auto& [key, level] : p.locks) {
      const auto* def = catalog->find(scope, key);
      ASSERT_NE(def, nullptr) << key;
      EXPECT_LE(level, def->max_lock_level) << p.display_name << ": " << key;
    }
    if (p.kind == PresetKind::Machine) {
      ASSERT_TRUE(p.printer_model);
      const auto& slots = std::get<record::SettingValue::List>(p.values.at("extruder_slots").v);
      ASSERT_EQ(slots.size(), 1u);
      // The slot holds the extruder preset's id as text; at() throws, and so fails the test, when
      // that id is not among the shipped presets.
      auto extruder = by_id.at(*record::Uuid::parse(std::get<std::string>(slots[0].v)));
      EXPECT_EQ(extruder.kind, PresetKind::Extruder);
      // Here the nozzle is the number 0.4, while process_for_nozzle and filament_for_nozzle below
      // are expected as the text "0.4".
      EXPECT_EQ(extruder.values.at("nozzle_diameter"), record::SettingValue(0.4));
      EXPECT_TRUE(profile::store::preset_matches_printer_model(extruder, *p.printer_model));
    } else {
      // A preset without this list matches every printer model, so a missing list would offer it
      // for machines it was not made for.
      ASSERT_TRUE(p.compatible_printer_models) << p.display_name;
    }
    if (p.kind == PresetKind::Process) {
      EXPECT_EQ(p.values.at("process_for_nozzle"), record::SettingValue("0.4"));
    }
    if (p.kind == PresetKind::Filament) {
      EXPECT_EQ(p.values.at("filament_for_nozzle"), record::SettingValue("0.4"));
    }
  }
  // Comparing whole maps also catches an unexpected kind; four kinds of two make the 8 presets
  // asserted above.
  EXPECT_EQ(kinds, (std::map<PresetKind, int>{{PresetKind::Machine, 2},
                                              {PresetKind::Process, 2},
                                              {PresetKind::Filament, 2},
                                              {PresetKind::Extruder, 2}}));
}

}  // namespace
