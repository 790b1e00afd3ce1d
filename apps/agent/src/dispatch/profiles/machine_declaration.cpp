#include <fmt/format.h>

#include "base/log.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/preset.hpp"
#include "profile/active_set/units.hpp"
#include "profile/store/store.hpp"

namespace dispatch::profiles {

void check_preset_machine_declaration(core::AgentState& state, const nlohmann::json& result) {
  if (!result.is_object()) return;
  auto scope = result.find("scope");
  auto id_text = result.find("id");
  if (scope == result.end() || *scope != "Machine" || id_text == result.end() ||
      !id_text->is_string()) {
    return;
  }
  auto id = record::Uuid::parse(id_text->get<std::string>());
  if (!id) return;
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
  if (!*change) return;
  send_preset_event(state.events, profile::store::PresetEvent{profile::store::ExtruderCountChanged{
                                      *declared, (*change)->prev_count}});
  if ((*change)->cleared_print_head) {
    send_preset_event(state.events, profile::store::PresetEvent{profile::store::PrintHeadChanged{
                                        std::nullopt, (*change)->cleared_print_head}});
  }
}

}  // namespace dispatch::profiles
