#pragma once
// setting.set and setting.apply_batch: writes addressed by setting scope (and head), never by
// preset. The target is the scope's active preset, forked first when it is a shipped one.
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch::profiles::setting {

// The setting.* rows of the method registry.
std::span<const MethodInfo> methods();

server::DispatchResult dispatch(core::AgentState& state, const server::CallContext& call,
                                const std::string& method, const nlohmann::json& params);

}  // namespace dispatch::profiles::setting
