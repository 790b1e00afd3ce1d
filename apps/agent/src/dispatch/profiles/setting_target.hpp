#pragma once
// The lock check of a setting write addressed by scope, as setting.set answers it. Where the
// write goes, a shipped preset being forked first, is the store's (PresetStore::write_to_scope).
#include <expected>
#include <string>

#include "record/uuid.hpp"
#include "server/call_context.hpp"
#include "server/rpc_error.hpp"
#include "state/agent_state.hpp"

namespace dispatch::profiles::setting {

// Refuses a key whose effective lock keeps this caller out (Locked, -32017): CalibrationOnly and
// above for the slicer interface, UserLocked and above for an assistant (MCP) client. A broken
// inheritance chain is an internal error carrying the profile error's text.
std::expected<void, server::RpcError> check_user_lock(core::AgentState& state,
                                                      const record::Uuid& preset_id,
                                                      const std::string& key,
                                                      const server::CallContext* call);

}  // namespace dispatch::profiles::setting
