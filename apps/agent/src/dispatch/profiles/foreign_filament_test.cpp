/*
 * Checks the mapping of foreign filament settings against the catalog embedded in the agent, and
 * the reading of JSON values as text. The mapping tests pass a small map of foreign keys and
 * texts, then look at where each entry ended up: accepted, rejected, unmapped or in none of the
 * lists. They share one parsed catalog; the case that needs a changed definition works on a copy.
 */
#include "dispatch/profiles/foreign_filament.hpp"

#include <gtest/gtest.h>

#include "profile/settings/settings_schema.hpp"

namespace {

using dispatch::profiles::foreign::map_foreign_filament_profile;
using record::ExternalFormat;
using record::RejectReason;

const profile::settings::SettingsSchema& catalog() {
  // Parsed on the first call and shared by later ones, hence the const reference. The dereference
  // relies on the embedded text parsing.
  static const auto schema =
      *profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
  return schema;
}

// A copy of the catalog with one definition marked physical-only.
profile::settings::SettingsSchema with_physical_only(std::string_view key) {
  // `auto` drops the reference, so the change below stays out of the shared catalog.
  auto c = catalog();
  for (auto& def : c.defs) {
    if (def.key == key) def.physical_only = true;
  }
  return c;
}

TEST(ForeignFilament, OrcaAliasesSkipZerosAndLeaveTheRestUnmapped) {
  auto m = map_foreign_filament_profile(ExternalFormat::Orca,
                                        {{"hot_plate_temp", "0"},
                                         {"textured_plate_temp", "60"},
                                         {"eng_plate_temp", "70"},
                                         {"nozzle_temperature", "215"},
                                         {"nozzle_temperature_normal", "230"},
                                         {"filament_start_gcode", "M104"},
                                         {"name", "My PLA"},
                                         {"filament_type", "PLA"},
                                         {"zz_unknown", "1"}},
                                        catalog());
  // The order follows neither the source keys nor the agent's keys: filament_type would come first
  // in both.
  ASSERT_EQ(m.accepted.size(), 3u);
  EXPECT_EQ(m.accepted[0].key, "nozzle_temperature_normal");
  EXPECT_EQ(m.accepted[0].value, record::SettingValue(215));
  EXPECT_EQ(m.accepted[1].key, "bed_temperature_normal");
  EXPECT_EQ(m.accepted[1].source_key, "textured_plate_temp");
  EXPECT_EQ(m.accepted[1].value, record::SettingValue(60));
  EXPECT_EQ(m.accepted[2].key, "filament_type");
  EXPECT_TRUE(m.rejected.empty());
  // hot_plate_temp, skipped for its "0", is not listed here, and neither is name.
  // nozzle_temperature_normal is, although the agent has a setting of that name: as a foreign Orca
  // key it has no mapping.
  EXPECT_EQ(m.unmapped, (std::vector<std::string>{"eng_plate_temp", "filament_start_gcode",
                                                  "nozzle_temperature_normal", "zz_unknown"}));
}

TEST(ForeignFilament, ConversionsAndTheirRefusals) {
  auto m = map_foreign_filament_profile(ExternalFormat::Prusa,
                                        {{"filament_shrinkage_compensation_xy", "1%"},
                                         {"temperature", "210.5"},
                                         {"first_layer_temperature", "60%"},
                                         {"cooling", "Yes"},
                                         {"fan_disable_first_n_layers", " 3 "},
                                         {"extrusion_multiplier", "9"},
                                         {"filament_type", "WOOD"}},
                                        catalog());
  std::map<std::string, std::pair<RejectReason, std::string>> rejected;
  // Looked up by the agent's key, so the checks do not depend on the order of the rejections.
  for (const auto& r : m.rejected) rejected[r.key] = {r.code, r.reason};
  EXPECT_EQ(
      rejected["nozzle_temperature_normal"],
      std::make_pair(RejectReason::Unparseable, std::string("expected a whole number, got 210.5")));
  // The percent sign is dropped for the shrinkage but refused for a temperature.
  EXPECT_EQ(rejected["nozzle_temperature_initial_layer"].second, "expected a number, got 60%");
  EXPECT_EQ(rejected["slow_down_for_layer_cooling"].second, "expected 0 or 1, got Yes");
  EXPECT_EQ(rejected["filament_flow_ratio"].first, RejectReason::OutOfRange);
  EXPECT_EQ(rejected["filament_type"].first, RejectReason::NotInList);
  ASSERT_EQ(m.accepted.size(), 2u);
  EXPECT_EQ(m.accepted[0].key, "filament_shrink");
  // 100 - 1 = 99: the file gives the shrinkage, the setting holds the size that remains.
  EXPECT_EQ(m.accepted[0].value, record::SettingValue(99.0));  // inverted, "%" dropped
  EXPECT_EQ(m.accepted[1].key, "fan_disable_first_n_layers");
  // The blanks do not stop the conversion, and the text is reported with them still in place.
  EXPECT_EQ(m.accepted[1].text, " 3 ");

  // The same entry was accepted in the first test; only the flag on the definition turns it into a
  // rejection.
  auto physical =
      map_foreign_filament_profile(ExternalFormat::Orca, {{"nozzle_temperature", "215"}},
                                   with_physical_only("nozzle_temperature_normal"));
  ASSERT_EQ(physical.rejected.size(), 1u);
  EXPECT_EQ(physical.rejected[0].code, RejectReason::PhysicalOnly);
  EXPECT_EQ(physical.rejected[0].reason,
            "nozzle_temperature_normal is written by physical calibration only");
}

TEST(ForeignFilament, JsonValuesAsText) {
  using dispatch::profiles::foreign::foreign_value_text;
  using nlohmann::json;
  EXPECT_EQ(foreign_value_text(json::array({"220", "230"})), "220");
  EXPECT_EQ(foreign_value_text(json(true)), "1");
  EXPECT_EQ(foreign_value_text(json(0.5)), "0.5");
  // An empty array, null and an object give no text at all, which differs from giving an empty
  // string.
  EXPECT_EQ(foreign_value_text(json::array()), std::nullopt);
  EXPECT_EQ(foreign_value_text(json()), std::nullopt);
  EXPECT_EQ(foreign_value_text(json::object()), std::nullopt);
}

}  // namespace
