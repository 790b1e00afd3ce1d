/*
 * Turns a PrinterPassport into JSON in which every key is present: an optional without a value is
 * written as null, not left out. to_json sends optional numbers through num, optional texts
 * through text and the enum through fields_text.
 */
#include "printer/passport.hpp"

#include <cmath>

namespace printer {
namespace {

using nlohmann::json;

// JSON has no NaN or infinity, so both become null and read the same as a limit that was not
// reported; 0.4 stays 0.4.
json num(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
json text(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// With no default case, a compiler that warns about switches can point out a new enumerator missed
// here. The last return covers a value outside the enum.
std::string_view fields_text(HotendFields f) {
  switch (f) {
    case HotendFields::Editable: return "editable";
    case HotendFields::CoreOutdated: return "core_outdated";
    case HotendFields::NotQuillfen: return "not_quillfen";
    case HotendFields::Unreadable: return "unreadable";
  }
  return "unreadable";
}

}  // namespace

json to_json(const PrinterPassport& p) {
  json heads = json::array();
  // Heads are written in the order the vector holds them. Nothing here sorts by index, so the
  // order must be right beforehand.
  for (const auto& h : p.heads) {
    heads.push_back(json{{"key", h.key},
                         {"section", h.section},
                         {"nozzle_mm", num(h.nozzle_mm)},
                         {"nozzle_material", text(h.nozzle_material)},
                         {"max_temp_c", num(h.max_temp_c)},
                         {"max_extrude_only_velocity_mm_s", num(h.max_extrude_only_velocity_mm_s)},
                         {"max_extrude_cross_section_mm2", num(h.max_extrude_cross_section_mm2)},
                         {"hotend_name", text(h.hotend_name)},
                         {"hotend_max_flow_mm3_s", num(h.hotend_max_flow_mm3_s)}});
  }
  return json{{"printer_id", p.printer_id},
              {"read_at", p.read_at},
              {"motion",
               {{"max_velocity_mm_s", num(p.motion.max_velocity_mm_s)},
                {"max_accel_mm_s2", num(p.motion.max_accel_mm_s2)},
                {"square_corner_velocity_mm_s", num(p.motion.square_corner_velocity_mm_s)}}},
              {"bed", {{"max_temp_c", num(p.bed_max_temp_c)}}},
              {"hotend_cooling", text(p.hotend_cooling)},
              {"heads", std::move(heads)},
              {"hotend_fields", fields_text(p.hotend_fields)}};
}

}  // namespace printer
