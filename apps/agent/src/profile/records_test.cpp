/*
 * Pins the exact JSON text of the profile records: which empty fields are written as null, which
 * are left out, and how events carry their type. Records are built in memory, turned to text by
 * one helper and compared whole or by fragment. Whole comparisons also fix the alphabetical key
 * order.
 */
#include "profile/records.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "profile/filament/material_icons.hpp"
#include "record/json.hpp"

namespace {

using namespace profile::dto;

// Goes through the same value tree for records and events, so a changed field conversion shows up
// as changed text.
template <class T>
std::string written(const T& r) {
  return record::to_compact(record::to_value(r));
}

TEST(ProfileRecords, OmissionsAndNullsAsTheInterfaceReadsThem) {
  requests::Preset p;
  p.id = *record::Uuid::parse("11111111-2222-4333-8444-555555555555");
  p.kind = record::PresetKind::Filament;
  p.values["filament_type"] = "PETG";
  auto dto = preset_to_dto(p);
  // The icon comes from the filament_type value, and "PETG" yields the same drawing as "petg".
  EXPECT_EQ(*dto.icon_svg, profile::filament_catalog::material_icon_svg("petg"));
  // Clearing the icon keeps the drawing out of the expected text and shows that an unset icon is
  // omitted, as nozzle and health are, while derived_from and inherits_id stay as null.
  dto.icon_svg.reset();
  EXPECT_EQ(written(dto),
            "{\"created_at\":\"1970-01-01T00:00:00Z\",\"derived_from\":null,\"display_name\":\"\","
            "\"id\":\"11111111-2222-4333-8444-555555555555\",\"inherits_id\":null,\"kind\":"
            "\"Filament\",\"locks\":{},\"schema_version\":0,\"source\":\"system\",\"updated_at\":"
            "\"1970-01-01T00:00:00Z\",\"values\":{\"filament_type\":\"PETG\"},\"vendor_id\":\"\","
            "\"version\":0}");
  // JSON has no NaN, so a nozzle that is set but not a number is written as null instead of being
  // left out.
  dto.nozzle = std::nan("");
  dto.health = PresetHealth{};
  std::string with = written(dto);
  EXPECT_NE(with.find("\"nozzle\":null"), std::string::npos);
  EXPECT_NE(with.find("\"common_failure_mode\":null,\"last_print_at\":null"), std::string::npos);

  EXPECT_EQ(
      written(ResolvedValue{3.0}),
      "{\"linkage_warning\":false,\"lock_level\":\"Open\",\"source\":\"user\",\"value\":3.0}");
  EXPECT_EQ(written(ExtruderSlotConfig{}),
            "{\"nozzle_diameter\":0.0,\"nozzle_offset_xy\":[0.0,0.0],\"slot_id\":0}");
  SliceConfigSnapshot snap;
  // Head 0 is a real choice and must come out as 0; an unset head is null, as the default
  // ActiveSetDto shows below.
  snap.print_head = 0;
  EXPECT_NE(written(snap).find("\"calibration\":{}"), std::string::npos);
  EXPECT_NE(written(snap).find("\"print_head\":0"), std::string::npos);
  EXPECT_EQ(written(ActiveSetDto{}),
            "{\"activated_at\":\"\",\"extruder_count\":1,\"machine_preset_id\":null,"
            "\"print_head\":null,\"process_preset_id\":null,\"slots\":[],\"spool_count\":1,"
            "\"spools\":[]}");

  Suggestion s;
  s.confidence = std::nan("");
  s.created_at = "2025-03-01T09:30:00+00:00";
  std::string sw = written(SuggestionEvent{SuggestionCreated{s}});
  EXPECT_NE(sw.find("\"confidence\":null"), std::string::npos);
  EXPECT_NE(sw.find("\"created_at\":\"2025-03-01T09:30:00+00:00\""), std::string::npos);
  EXPECT_NE(sw.find("\"type\":\"SuggestionCreated\""), std::string::npos);
  EXPECT_EQ(written(PresetEvent{CalibrationChanged{"p", "k", -1, "set", std::nullopt}}),
            "{\"key\":\"k\",\"op\":\"set\",\"printer_id\":\"p\",\"slot_idx\":-1,\"type\":"
            "\"CalibrationChanged\",\"wizard_run_id\":null}");
}

}  // namespace
