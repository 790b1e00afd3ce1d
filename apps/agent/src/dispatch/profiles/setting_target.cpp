#include "dispatch/profiles/setting_target.hpp"

#include "dispatch/edit_client.hpp"
#include "dispatch/profile_rpc.hpp"
#include "profile/store/setting_batch.hpp"

namespace dispatch::profiles::setting {

record::PresetKind kind_of(record::SettingScope scope) {
  switch (scope) {
    case record::SettingScope::Process: return record::PresetKind::Process;
    case record::SettingScope::Filament: return record::PresetKind::Filament;
    case record::SettingScope::Machine: return record::PresetKind::Machine;
    case record::SettingScope::Extruder: return record::PresetKind::Extruder;
  }
  return record::PresetKind::Process;
}

std::expected<void, server::RpcError> check_user_lock(core::AgentState& state,
                                                      const record::Uuid& preset_id,
                                                      const std::string& key,
                                                      const server::CallContext* call) {
  auto refused =
      profile::store::user_lock_refusal(*state.presets, preset_id, key, edit_client(call));
  if (!refused) return {};
  if (refused->chain_broken) {
    return std::unexpected(server::RpcError::internal(refused->error.text()));
  }
  return std::unexpected(from_profile_error(refused->error));
}

}  // namespace dispatch::profiles::setting
