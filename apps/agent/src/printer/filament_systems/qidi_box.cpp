// The QIDI box: a slot feeder exposed through multi_color_controller, box_extras and the saved
// variables (which tool feeds from which slot).
#include <set>

#include "printer/filament_systems/filament_systems.hpp"

namespace printer::filament_systems::qidi_box {
namespace {

using detail::integer_value;
using detail::member;
using detail::unsigned_value;
using nlohmann::json;

// Numbers, null and other types count as no text; an empty string is kept as it is.
std::optional<std::string> text_at(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Recognition needs the controller both in the object list and in the status. The slot count and
// the tool map then come from the status alone, and bad values there narrow the result without
// rejecting the system.
std::optional<FilamentSystemStatus> read_status(const PrinterObjectsSnapshot& snapshot) {
  if (std::find(snapshot.objects.begin(), snapshot.objects.end(), "multi_color_controller") ==
      snapshot.objects.end()) {
    return std::nullopt;
  }
  const json* status = snapshot.status ? &*snapshot.status : nullptr;
  const json* controller = member(status, "multi_color_controller");
  if (!controller) return std::nullopt;

  std::uint32_t count = 4;
  if (auto n = unsigned_value(member(member(controller, "hardware"), "box_count"))) {
    // The cap is applied in 64 bits before the cast, so a huge box count cannot wrap: 2 gives 8
    // slots, 9 gives 16. A negative or fractional count yields no value and leaves 4.
    count = *n == 0 ? 4 : 4 * static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 4));
  }
  FilamentSystemStatus out;
  out.kind = FilamentSystemKind::QidiBox;
  out.id = "qidi-box";
  out.label = "Коробка QIDI";
  out.head_count = 1;
  for (std::uint32_t i = 0; i < count; ++i) out.slots.push_back("slot" + std::to_string(i));

  const json* variables = member(member(status, "save_variables"), "variables");
  if (variables && variables->is_object()) {
    std::map<std::string, std::uint32_t> tools;
    std::set<std::string> ambiguous;
    for (const auto& [key, value] : variables->items()) {
      if (!key.starts_with("value_t") || !value.is_string()) continue;
      bool key_canonical = false, slot_canonical = false;
      auto tool = detail::decimal_index(std::string_view(key).substr(7), &key_canonical);
      const auto& text = value.get_ref<const std::string&>();
      if (!text.starts_with("slot") || text.size() <= 4) continue;
      auto slot = detail::decimal_index(std::string_view(text).substr(4), &slot_canonical);
      // Only plain numbers from 0 to 15 pass, so "value_t01" or "slot+3" is ignored. This also
      // means text is exactly the slot's name and can serve as the map key.
      if (!tool || !slot || *tool >= 16 || *slot >= 16 || !key_canonical || !slot_canonical) {
        continue;
      }
      if (tools.contains(text)) ambiguous.insert(text);
      tools[text] = *tool;
    }
    // Clashing slots are erased after the loop, not during it; otherwise a third tool naming the
    // same slot would put it back.
    for (const auto& name : ambiguous) tools.erase(name);
    if (!tools.empty()) out.tool_numbers_by_slot = std::move(tools);
  }
  return out;
}

// Fills one entry for each name in system.slots, so a slot with no data still appears, with
// unknown presence and no texts.
FilamentSlotsState read_slots(const json& status, const FilamentSystemStatus& system) {
  FilamentSlotsState out;
  const json* controller = member(&status, "multi_color_controller");
  const json* slots = member(controller, "slots");
  const json* states = member(slots, "states");
  const json* materials = member(slots, "materials");
  for (const auto& name : system.slots) {
    FilamentSystemSlot slot;
    const json* m = member(materials, name);
    slot.material = text_at(member(member(m, "filament"), "filament"));
    slot.material_type = text_at(member(member(m, "filament"), "type"));
    slot.color = text_at(member(m, "color"));
    slot.vendor = text_at(member(m, "vendor"));
    auto state = integer_value(member(states, name));
    // 1 is present and 0 is empty; a missing state, a string such as "1" or another integer such
    // as 2 is unknown.
    slot.presence = !state        ? SlotPresence::Unknown
                    : *state == 1 ? SlotPresence::Present
                    : *state == 0 ? SlotPresence::Empty
                                  : SlotPresence::Unknown;
    out.slots[name] = std::move(slot);
  }
  if (auto v = integer_value(member(member(&status, "box_extras"), "is_tool_change"))) {
    // Any non-zero integer means a change is running, so 5 gives true; a missing or non-integer
    // value leaves changing unset.
    out.changing = *v != 0;
  }
  auto enable =
      integer_value(member(member(member(&status, "save_variables"), "variables"), "enable_box"));
  const json* connected = member(member(controller, "hardware"), "connected");
  if (enable && connected && connected->is_boolean()) {
    // Both readings must exist, or the state stays unset. A disconnected box is false whatever
    // enable_box holds, and a connected one is true only when enable_box is exactly 1.
    out.connected = connected->get<bool>() ? (*enable == 1) : false;
  }
  return out;
}

}  // namespace printer::filament_systems::qidi_box
