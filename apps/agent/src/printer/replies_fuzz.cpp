// libFuzzer target: what a Klipper printer answers about its heads and filament systems. The
// input is one JSON object with the replies a passport read and a filament-system read see:
// "toolheads" (GET /quillfen/toolheads), "limits" (the motion-limit query's status), "objects"
// (the object list), "settings" (configfile.settings) and "status" (the filament objects'
// status). Any replies read; a passport lists its heads in index order, and the filament state
// only has slots of the system it was read for.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "printer/filament_systems/filament_systems.hpp"
#include "printer/toolheads_reply.hpp"
#include "record/json.hpp"

namespace {

using nlohmann::json;

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

void check_passport(const printer::PrinterPassport& p) {
  if (!std::is_sorted(p.heads.begin(), p.heads.end(),
                      [](const auto& a, const auto& b) { return a.index < b.index; })) {
    std::abort();
  }
  for (const auto& head : p.heads) {
    if (printer::tool_number(head.key) != head.index) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = record::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_object()) return 0;

  std::optional<printer::PrinterToolheads> toolheads;
  if (const json* reply = member(*input, "toolheads")) {
    try {
      toolheads = printer::toolheads_from_value(*reply);
    } catch (const std::exception&) {
    }
  }
  const json* limits = member(*input, "limits");
  const auto passport =
      printer::passport_from("p", "2024-01-01T00:00:00Z", limits ? *limits : json(), toolheads,
                             printer::HotendFields::Unreadable);
  check_passport(passport);
  (void)record::to_compact(printer::to_json(passport));
  if (toolheads) {
    const auto edited = printer::passport_with_toolheads(passport, *toolheads);
    check_passport(edited);
    (void)record::to_compact(printer::to_json(edited));
  }

  printer::filament_systems::PrinterObjectsSnapshot snapshot;
  if (const json* objects = member(*input, "objects"); objects && objects->is_array()) {
    for (const auto& name : *objects) {
      if (name.is_string()) snapshot.objects.push_back(name.get<std::string>());
    }
  }
  (void)printer::filament_systems::status_query_path(snapshot.objects);
  if (const json* s = member(*input, "settings"); s && s->is_object()) snapshot.settings = *s;
  if (const json* s = member(*input, "status"); s && s->is_object()) snapshot.status = *s;
  auto system = printer::filament_systems::read_status(snapshot);
  if (!system) return 0;
  (void)record::to_compact(printer::filament_systems::to_json(*system));
  const auto state = printer::filament_systems::read_slot_state(
      snapshot.status ? *snapshot.status : json::object(), *system);
  for (const auto& [slot, _] : state.slots) {
    if (std::find(system->slots.begin(), system->slots.end(), slot) == system->slots.end()) {
      std::abort();
    }
  }
  (void)record::to_compact(printer::filament_systems::to_json(state));
  return 0;
}
