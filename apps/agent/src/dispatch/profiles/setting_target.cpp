/*
 * Turns the store's verdict on a locked key into the RPC answer of a setting write: an empty
 * result lets the write go on, a refusal becomes an error.
 */
#include "dispatch/profiles/setting_target.hpp"

#include "dispatch/edit_client.hpp"
#include "dispatch/profile_rpc.hpp"
#include "profile/store/setting_batch.hpp"

namespace dispatch::profiles::setting {

std::expected<void, server::RpcError> check_user_lock(core::AgentState& state,
                                                      const record::Uuid& preset_id,
                                                      const std::string& key,
                                                      const server::CallContext* call) {
  auto refused =
      profile::store::user_lock_refusal(*state.presets, preset_id, key, edit_client(call));
  if (!refused) return {};
  // With a broken chain the effective lock is unknown, so the caller gets an internal error, not a
  // lock refusal.
  if (refused->chain_broken) {
    return std::unexpected(server::RpcError::internal(refused->error.text()));
  }
  return std::unexpected(from_profile_error(refused->error));
}

}  // namespace dispatch::profiles::setting
