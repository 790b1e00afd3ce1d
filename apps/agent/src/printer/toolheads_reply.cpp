/*
 * Turns the control service's report and Moonraker's status object into a printer passport,
 * working on values already read. The two sources meet at a number: section "extruder1" and tool
 * key "t1" both give 1. `passport_from` takes its heads from the configured sections and adds tool
 * data where a number matches, so a tool without a section does not appear.
 * `passport_with_toolheads` later swaps the tool data of a finished passport and leaves its limits
 * and `read_at` alone.
 */
#include "printer/toolheads_reply.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "record/record.hpp"

namespace printer {
namespace {

using filament_systems::detail::member;
using nlohmann::json;

// Integers are widened to double. A number written as text, such as "0.4", counts as absent.
std::optional<double> number_at(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// "extruder" is 0, "extruder" + digits fitting 32 bits is their value; anything else is no head.
std::optional<std::uint32_t> extruder_index(std::string_view section) {
  if (section == "extruder") return 0;
  if (!section.starts_with("extruder") || section.size() == 8) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : section.substr(8)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `v` is at most 4294967295 before the next step and `v * 10 + 9`
    // cannot overflow 64 bits. "extruder10" runs 1, 10; "extruder_stepper belt" already stops at
    // the underscore.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// With duplicate numbers the first tool wins. The pointer leads into `toolheads` and is good for
// as long as that object is neither changed nor destroyed.
const requests::PrinterTool* matching_tool(const std::optional<PrinterToolheads>& toolheads,
                                           std::uint32_t index) {
  if (!toolheads) return nullptr;
  for (const auto& tool : toolheads->record.tools) {
    if (auto n = tool_number(tool.key); n && *n == index) return &tool;
  }
  return nullptr;
}

}  // namespace

// The prefix is case-sensitive: "t10" gives 10, "T10" gives none.
std::optional<std::uint32_t> tool_number(std::string_view key) {
  if (!key.starts_with('t')) return std::nullopt;
  return filament_systems::detail::decimal_index(key.substr(1));
}

PrinterToolheads toolheads_from_value(const json& value) {
  PrinterToolheads out;
  const json* tools = member(&value, "tools");
  // Decided on the raw JSON by the key's presence, so `"hotend_name": null` counts as reported. A
  // single tool without the key makes it false.
  out.hotend_names_reported =
      tools && tools->is_array() && std::all_of(tools->begin(), tools->end(), [](const json& t) {
        return t.is_object() && t.contains("hotend_name");
      });
  auto read = record::from_value<requests::PrinterToolheads>(json(value));
  if (!read) throw base::Error(read.error().text());
  out.record = std::move(*read);
  return out;
}

PrinterPassport passport_from(std::string printer_id, std::string read_at, const json& status,
                              const std::optional<PrinterToolheads>& toolheads,
                              HotendFields fields) {
  PrinterPassport p;
  p.printer_id = std::move(printer_id);
  p.read_at = std::move(read_at);
  const json* settings = member(member(&status, "configfile"), "settings");
  const json* printer_section = member(settings, "printer");
  const json* toolhead = member(&status, "toolhead");
  // The configured limit wins over the live one: 250 in the settings against 300 in `toolhead`
  // gives 250. The live value is used when the setting is missing or not a number.
  auto limit = [&](const char* key) {
    if (auto v = number_at(member(printer_section, key))) return v;
    return number_at(member(toolhead, key));
  };
  p.motion.max_velocity_mm_s = limit("max_velocity");
  p.motion.max_accel_mm_s2 = limit("max_accel");
  p.motion.square_corner_velocity_mm_s = limit("square_corner_velocity");
  p.bed_max_temp_c = number_at(member(member(settings, "heater_bed"), "max_temp"));
  if (toolheads) p.hotend_cooling = toolheads->record.hotend;
  // Without settings there are no heads, though limits found in `toolhead` are already filled in.
  if (settings && settings->is_object()) {
    for (const auto& [name, section] : settings->items()) {
      auto index = extruder_index(name);
      if (!index) continue;
      PassportHead head;
      head.index = *index;
      // Built from the number, so plain "extruder" becomes "t0" and `passport_with_toolheads` can
      // find its tool again.
      head.key = "t" + std::to_string(*index);
      head.section = name;
      head.nozzle_mm = number_at(member(&section, "nozzle_diameter"));
      head.max_temp_c = number_at(member(&section, "max_temp"));
      head.max_extrude_only_velocity_mm_s =
          number_at(member(&section, "max_extrude_only_velocity"));
      head.max_extrude_cross_section_mm2 = number_at(member(&section, "max_extrude_cross_section"));
      if (auto* tool = matching_tool(toolheads, *index)) {
        head.nozzle_material = tool->material;
        head.hotend_name = tool->hotend_name;
        head.hotend_max_flow_mm3_s = tool->hotend_max_flow_mm3_s;
      }
      p.heads.push_back(std::move(head));
    }
    // Text order would put "extruder10" before "extruder2". Stable, so "extruder" and "extruder0",
    // both 0, keep their order.
    std::stable_sort(
        p.heads.begin(), p.heads.end(),
        [](const PassportHead& a, const PassportHead& b) { return a.index < b.index; });
  }
  p.hotend_fields = fields;
  return p;
}

PrinterPassport passport_with_toolheads(const PrinterPassport& passport,
                                        const PrinterToolheads& toolheads) {
  PrinterPassport p = passport;
  std::optional<PrinterToolheads> heads = toolheads;
  for (auto& head : p.heads) {
    // Cleared before the lookup, so a head the service no longer names ends without values instead
    // of with old ones.
    head.nozzle_material.reset();
    head.hotend_name.reset();
    head.hotend_max_flow_mm3_s.reset();
    auto index = tool_number(head.key);
    if (!index) continue;
    if (auto* tool = matching_tool(heads, *index)) {
      head.nozzle_material = tool->material;
      head.hotend_name = tool->hotend_name;
      head.hotend_max_flow_mm3_s = tool->hotend_max_flow_mm3_s;
    }
  }
  p.hotend_cooling = toolheads.record.hotend;
  p.hotend_fields =
      toolheads.hotend_names_reported ? HotendFields::Editable : HotendFields::CoreOutdated;
  return p;
}

}  // namespace printer
