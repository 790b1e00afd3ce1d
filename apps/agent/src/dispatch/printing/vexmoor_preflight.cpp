/*
 * Walks the bindings in order and compares each with the maps the printer reported, stopping at
 * the first that does not match.
 */
#include "dispatch/printing/vexmoor_preflight.hpp"

#include <map>
#include <set>

namespace dispatch::printing {
namespace {

namespace filament_systems = printer::filament_systems;

// Null both when the printer reported no such map and when the map lacks the slot, so the caller
// refuses both alike. The pointer leads into the map and lives no longer than it.
template <class T>
const T* entry(const std::optional<std::map<std::string, T>>& map, const std::string& slot) {
  if (!map) return nullptr;
  auto it = map->find(slot);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> vexmoor_binding_refusal(
    const std::optional<filament_systems::FilamentSystemStatus>& system,
    const std::vector<requests::VexmoorBinding>& bindings) {
  // Comes before the system check, so a print without bindings passes on a printer that reports no
  // system.
  if (bindings.empty()) return std::nullopt;
  if (!system || system->kind != filament_systems::FilamentSystemKind::Tessivar) {
    return "Вексмур не подтверждён принтером; обновите материалы";
  }
  std::set<std::uint32_t> heads;
  std::set<std::string> slots;
  for (const auto& binding : bindings) {
    // A head fed from two slots, or one slot sent to two heads, is not what the printer runs.
    const bool new_head = heads.insert(binding.head_idx).second;
    // False on a repeat: spool_3 bound to head 1 and then to head 0 fails at the second binding.
    const bool new_slot = slots.insert(binding.machine_slot).second;
    const auto* tool = entry(system->tool_numbers_by_slot, binding.machine_slot);
    const auto* ready = entry(system->readiness_by_slot, binding.machine_slot);
    const bool holds = new_head && new_slot && tool && *tool == binding.head_idx && ready && *ready;
    if (!holds) {
      return "Вексмур: " + binding.machine_slot + " → T" + std::to_string(binding.head_idx) +
             " больше не готов к печати. Проверьте загрузку и повторите нарезку";
    }
  }
  return std::nullopt;
}

}  // namespace dispatch::printing
