#pragma once
// The router's arm for the profile families served here: the slice resolver, suggestions and
// AI, active sets, RX517, the filament catalog and the `profile.*` methods that resolve,
// validate, compare and look up settings. Blocking: store work runs in the call.
#include <nlohmann/json.hpp>
#include <string>

#include "core/agent_state.hpp"
#include "dispatch/method_table.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace dispatch::profiles::profile_arms {

// Whether this arm serves the name (the `profile.*` names among the preset methods included).
bool serves(Family family, const std::string& method);

server::DispatchResult handle(core::AgentState& state, const server::CallContext& context,
                              Family family, const std::string& method,
                              const nlohmann::json& params);

}  // namespace dispatch::profiles::profile_arms
