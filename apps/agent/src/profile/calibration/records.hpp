#pragma once
// The record of a physical calibration value as shown.
// Declared once each for the record codec; all of them are written into value trees (keys
// sorted).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace profile::calibration {

using record::SettingValue;

struct PhysicalCalibrationDto {
  std::string printer_id;
  std::string key;
  std::int32_t slot_idx = 0;
  record::SettingValue value;
  std::string measured_at;
  std::string measured_by;
  std::optional<std::string> wizard_run_id;
  static const record::Shape& record_shape();
};

}  // namespace profile::calibration
