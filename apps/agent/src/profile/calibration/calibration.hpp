#pragma once
// Values measured on a printer, per key and extruder slot, kept in `physical_calibration`. The
// slice resolution lays them over the vendor's values. Every function runs on the store's
// connection with its lock held by the caller.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "profile/error.hpp"
#include "profile/settings/settings_schema.hpp"
#include "record/setting_value.hpp"

namespace profile::calibration {

struct PhysicalCalibration {
  std::string printer_id;
  std::string key;
  std::int32_t slot_idx = 0;
  record::SettingValue value;
  std::string measured_at;  // RFC 3339, offset +00:00
  std::string measured_by;
  std::optional<std::string> wizard_run_id;
};

// Physical-only keys and every Extruder-scope key, never extruder_offset.
bool is_physical_calibration_key(const settings::SettingDef& def);

std::expected<void, ProfileError> upsert_physical(db::Connection& conn,
                                                  const std::string& printer_id,
                                                  const std::string& key, std::int32_t slot_idx,
                                                  const record::SettingValue& value,
                                                  const std::string& measured_by,
                                                  const std::optional<std::string>& wizard_run_id);

// By key, then slot. A stored value that is not a setting value fails the whole listing.
std::expected<std::vector<PhysicalCalibration>, ProfileError> list_physical(
    db::Connection& conn, const std::string& printer_id);

// Without a key every row of the printer goes; a slot narrows a key's rows to one.
std::expected<void, ProfileError> delete_physical(db::Connection& conn,
                                                  const std::string& printer_id,
                                                  const std::optional<std::string>& key,
                                                  std::optional<std::int32_t> slot_idx);

}  // namespace profile::calibration
