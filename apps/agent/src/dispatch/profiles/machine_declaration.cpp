#include <fmt/format.h>

#include "base/log.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/preset.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/store/store.hpp"

namespace dispatch::profiles {

void check_preset_machine_declaration(core::AgentState& state, const nlohmann::json& result) {
  namespace dto = profile::dto;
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
  std::uint32_t prev = *declared;
  if (auto set = profile::active_set::load(store.connection()->lock().get())) {
    if (set->extruder_count == *declared) return;
    prev = set->extruder_count;
  }
  auto change = profile::active_set::set_extruder_count(store.connection()->lock().get(), *declared,
                                                        state.idex_dual_extruder_enabled);
  if (!change) {
    base::log::warn(fmt::format("машина объявляет {} голов, применить не удалось: {}", *declared,
                                change.error().text()));
    return;
  }
  send_preset_event(state.events, dto::PresetEvent{dto::ExtruderCountChanged{*declared, prev}});
  if (change->cleared_print_head) {
    send_preset_event(state.events, dto::PresetEvent{dto::PrintHeadChanged{
                                        std::nullopt, change->cleared_print_head}});
  }
}

}  // namespace dispatch::profiles
