#pragma once
// The telemetry opt-in and the pending-upload report of the telemetry outbox. This agent has no
// telemetry upload endpoint, so upload_pending uploads nothing and says so.
#include <nlohmann/json.hpp>

#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::telemetry_arms {

// {"level": "off" | "anonymous" | "frames" | "geometry"} (exact case); saved to prefs.json.
server::DispatchResult opt_in(core::AgentState& state, nlohmann::json params);

// {"outbox": status, "uploaded": 0, "upload_endpoint_configured": false}.
server::DispatchResult upload_pending(core::AgentState& state);

}  // namespace dispatch::cloud::telemetry_arms
