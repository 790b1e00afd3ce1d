/*
 * Picks the reader that matches a snapshot of printer objects, turns the results into JSON, and
 * builds the URL path that asks for the status those readers use. Control goes from read_status,
 * which settles the kind, to read_slot_state, which uses that kind to hand the status object to
 * the same module's slot reader. The lookups in detail answer null or nullopt for missing or
 * mistyped values, so the readers can chain them without a check at each step.
 */
#include "printer/filament_systems/filament_systems.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace printer::filament_systems {
namespace {

using nlohmann::json;

template <class T>
json map_json(const std::map<std::string, T>& m) {
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

std::string_view presence_text(SlotPresence p) {
  switch (p) {
    case SlotPresence::Present: return "present";
    case SlotPresence::Empty: return "empty";
    case SlotPresence::Unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace

namespace detail {

const json* member(const json* v, std::string_view key) {
  // A null input gives a null result, which lets calls nest; a key whose value is JSON null still
  // yields a pointer, so absent and null stay distinct.
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::optional<std::int64_t> integer_value(const json* v) {
  if (!v) return std::nullopt;
  // is_number_integer is also true for unsigned numbers, so those are left to the next branch and
  // its range check; floats such as 1.0 and booleans end as nullopt.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_value(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint32_t> decimal_index(std::string_view text, bool* canonical) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value far below the 64-bit limit, however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  // Both "+3" and "01" parse, as 3 and 1, but neither equals its plain form, so canonical becomes
  // false; when nullopt is returned the flag is left untouched.
  if (canonical) *canonical = text == std::to_string(value);
  return static_cast<std::uint32_t>(value);
}

}  // namespace detail

json to_json(const FilamentSystemStatus& s) {
  json out = json::object();
  out["kind"] = s.kind == FilamentSystemKind::QidiBox ? "qidi-box" : "tessivar";
  out["id"] = s.id;
  out["label"] = s.label;
  out["slots"] = s.slots;
  out["head_count"] = s.head_count;
  // A missing tool map is written as null under its key, while the two maps below are left out
  // when absent; an empty map gives {}.
  out["tool_numbers_by_slot"] = s.tool_numbers_by_slot ? map_json(*s.tool_numbers_by_slot) : json();
  if (s.head_numbers_by_slot) out["head_numbers_by_slot"] = map_json(*s.head_numbers_by_slot);
  if (s.readiness_by_slot) out["readiness_by_slot"] = map_json(*s.readiness_by_slot);
  return out;
}

json to_json(const FilamentSlotsState& s) {
  json slots = json::object();
  for (const auto& [name, slot] : s.slots) {
    slots[name] = json{{"presence", presence_text(slot.presence)},
                       {"material", opt_text(slot.material)},
                       {"material_type", opt_text(slot.material_type)},
                       {"color", opt_text(slot.color)},
                       {"vendor", opt_text(slot.vendor)}};
  }
  return json{{"slots", std::move(slots)},
              {"changing", s.changing ? json(*s.changing) : json()},
              {"connected", s.connected ? json(*s.connected) : json()}};
}

std::optional<FilamentSystemStatus> read_status(const PrinterObjectsSnapshot& snapshot) {
  // A snapshot that both modules would recognise is reported as the QIDI box alone.
  if (auto s = qidi_box::read_status(snapshot)) return s;
  return tessivar::read_status(snapshot);
}

FilamentSlotsState read_slot_state(const json& status, const FilamentSystemStatus& system) {
  if (system.kind == FilamentSystemKind::QidiBox) return qidi_box::read_slots(status, system);
  return tessivar::read_slots(status, system);
}

const std::vector<std::string>& query_object_names() {
  static const std::vector<std::string> names = {"multi_color_controller", "box_extras",
                                                 "save_variables", "toolhead"};
  return names;
}

std::string status_query_path(const std::vector<std::string>& listed) {
  std::vector<std::string> names = query_object_names();
  for (const auto& name : listed) {
    // The prefix ends in a space and is matched with case, so a bare "filament_switch_sensor" is
    // not queried. read_snapshot repeats this test and must change with it.
    if (name.starts_with("filament_switch_sensor ") || name.starts_with("extruder_stepper ")) {
      names.push_back(name);
    }
  }
  // unique drops only neighbouring duplicates, so the names have to be sorted first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string path = "/printer/objects/query?";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) path += '&';
    // Names such as "filament_switch_sensor FS1" hold a space: encoded, never sent raw.
    for (unsigned char c : names[i]) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        path += static_cast<char>(c);
      } else {
        path += fmt::format("%{:02X}", c);
      }
    }
  }
  return path;
}

}  // namespace printer::filament_systems
