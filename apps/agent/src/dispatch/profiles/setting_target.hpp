#pragma once
// Where a setting write for a scope (and head) goes. Callers never name a preset: the active
// preset of the scope is found, and a shipped preset is first forked into a user preset
// "<name> (custom)" that becomes active in its place.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "profile/error.hpp"
#include "record/enums.hpp"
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

// The user preset a write for (scope, slot) must go to: `preset_id` itself when it is a user
// preset, else a fork of it, made active and announced (PresetCreated, then PresetActivated or
// SlotBindingChanged). Concurrent first writes to one shipped preset make one fork.
std::expected<record::Uuid, profile::ProfileError> ensure_writable_target(
    core::AgentState& state, record::SettingScope scope, std::optional<std::uint32_t> slot,
    const record::Uuid& preset_id, const server::CallContext* call);

record::PresetKind kind_of(record::SettingScope scope);

}  // namespace dispatch::profiles::setting
