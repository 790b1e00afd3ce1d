#pragma once
// What the profile handlers share: how a profile error reaches the caller, and how a preset
// change is announced to the sessions.
#include "core/agent_state.hpp"
#include "profile/error.hpp"
#include "profile/records.hpp"
#include "server/rpc_error.hpp"

namespace dispatch {

// A profile error keeps its own code and carries its text alone.
server::RpcError profile_rpc_error(const profile::ProfileError& error);

// Sends on the preset channel; with no session listening the event is dropped.
void send_preset_event(core::AgentState& state, profile::dto::PresetEvent event);

}  // namespace dispatch
