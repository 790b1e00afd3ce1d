/*
 * Pins the exact JSON text of a preset record and a preset event. One test turns a nearly empty
 * preset into its DTO, compares the whole text, then sets optional fields and looks for the nulls
 * they leave.
 */
#include "profile/store/records.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "profile/filament/material_icons.hpp"
#include "profile/profile_testing.hpp"

namespace {

using profile::testing::written;

TEST(PresetRecords, OmissionsAndNullsAsTheInterfaceReadsThem) {
  requests::Preset p;
  p.id = *record::Uuid::parse("11111111-2222-4333-8444-555555555555");
  p.kind = record::PresetKind::Filament;
  p.values["filament_type"] = "PETG";
  auto dto = profile::store::preset_to_dto(p);
  EXPECT_EQ(*dto.icon_svg, profile::filament::material_icon_svg("petg"));
  // With the icon reset, its key is absent from the text below, while derived_from and inherits_id
  // appear as null.
  dto.icon_svg.reset();
  EXPECT_EQ(written(dto),
            "{\"created_at\":\"1970-01-01T00:00:00Z\",\"derived_from\":null,\"display_name\":\"\","
            "\"id\":\"11111111-2222-4333-8444-555555555555\",\"inherits_id\":null,\"kind\":"
            "\"Filament\",\"locks\":{},\"schema_version\":0,\"source\":\"system\",\"updated_at\":"
            "\"1970-01-01T00:00:00Z\",\"values\":{\"filament_type\":\"PETG\"},\"vendor_id\":\"\","
            "\"version\":0}");
  // JSON has no NaN, so a nozzle that is set but not a number becomes null; unset, it had no key
  // above.
  dto.nozzle = std::nan("");
  dto.health = profile::store::PresetHealth{};
  std::string with = written(dto);
  EXPECT_NE(with.find("\"nozzle\":null"), std::string::npos);
  EXPECT_NE(with.find("\"common_failure_mode\":null,\"last_print_at\":null"), std::string::npos);

  EXPECT_EQ(written(profile::store::PresetEvent{
                profile::store::CalibrationChanged{"p", "k", -1, "set", std::nullopt}}),
            "{\"key\":\"k\",\"op\":\"set\",\"printer_id\":\"p\",\"slot_idx\":-1,\"type\":"
            "\"CalibrationChanged\",\"wizard_run_id\":null}");
}

}  // namespace
