#pragma once
// The printer passport: a printer's physical limits as it reports them (motion, bed, one entry
// per extruder head with its nozzle and hotend) and whether the hotend fields can be edited
// through the printer-side control service.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace printer {

enum class HotendFields { Editable, CoreOutdated, NotQuillfen, Unreadable };

struct MotionLimits {
  std::optional<double> max_velocity_mm_s;
  std::optional<double> max_accel_mm_s2;
  std::optional<double> square_corner_velocity_mm_s;
};

struct PassportHead {
  std::uint32_t index = 0;  // orders the heads; not written
  std::string key;
  std::string section;
  std::optional<double> nozzle_mm;
  std::optional<std::string> nozzle_material;
  std::optional<double> max_temp_c;
  std::optional<double> max_extrude_only_velocity_mm_s;
  std::optional<double> max_extrude_cross_section_mm2;
  std::optional<std::string> hotend_name;
  std::optional<double> hotend_max_flow_mm3_s;
};

struct PrinterPassport {
  std::string printer_id;
  std::string read_at;  // RFC 3339, UTC, whole seconds, Z
  MotionLimits motion;
  std::optional<double> bed_max_temp_c;
  std::optional<std::string> hotend_cooling;
  std::vector<PassportHead> heads;
  HotendFields hotend_fields = HotendFields::Unreadable;
};

nlohmann::json to_json(const PrinterPassport& passport);

}  // namespace printer
