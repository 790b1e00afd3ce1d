/*
 * Brings the head count of the active set in line with the machine preset just activated, then
 * announces what moved. It runs once the activation has succeeded, so a failure here ends in a
 * warning and never undoes it.
 */
#include <fmt/format.h>

#include "base/log.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/preset.hpp"
#include "profile/active_set/units.hpp"
#include "profile/store/store.hpp"

namespace dispatch::profiles {

void check_preset_machine_declaration(core::AgentState& state, record::SettingScope scope,
                                      const std::optional<record::Uuid>& id) {
  if (scope != record::SettingScope::Machine || !id) return;
  auto& store = *state.presets;
  const auto declared = store.machine_extruder_count(*id);
  if (!declared) return;
  auto change = profile::active_set::follow_declared_extruder_count(
      *store.connection(), *declared, state.idex_dual_extruder_enabled);
  if (!change) {
    base::log::warn(fmt::format("машина объявляет {} голов, применить не удалось: {}", *declared,
                                change.error().text()));
    return;
  }
  // An empty change means the count already matched, as when a two-head machine is activated
  // twice, so nothing is announced.
  if (!*change) return;
  send_preset_event(state.events, profile::store::PresetEvent{profile::store::ExtruderCountChanged{
                                      *declared, (*change)->prev_count}});
  // Taking the new count can drop the chosen print head, which needs its own event.
  if ((*change)->cleared_print_head) {
    send_preset_event(state.events, profile::store::PresetEvent{profile::store::PrintHeadChanged{
                                        std::nullopt, (*change)->cleared_print_head}});
  }
}

}  // namespace dispatch::profiles
