#pragma once
// The telemetry opt-in and the pending-upload report of the telemetry outbox. This agent has no
// telemetry upload endpoint, so upload_pending uploads nothing and says so.
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::telemetry_arms {

// The rows of the method registry served here.
std::span<const MethodInfo> methods();
// The method's arm; a name of none of them is not found.
server::DispatchResult dispatch(core::AgentState& state, const std::string& method,
                                nlohmann::json params);

// {"level": "off" | "anonymous" | "frames" | "geometry"} (exact case); saved to prefs.json.
server::DispatchResult opt_in(core::AgentState& state, nlohmann::json params);

// {"outbox": status, "uploaded": 0, "upload_endpoint_configured": false}.
server::DispatchResult upload_pending(core::AgentState& state);

}  // namespace dispatch::cloud::telemetry_arms
