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

// The family's table.
const MethodTable& table();

// {"level": "off" | "anonymous" | "frames" | "geometry"} (exact case); saved to prefs.json.
server::DispatchResult opt_in(const Call& call);

// {"outbox": status, "uploaded": 0, "upload_endpoint_configured": false}.
server::DispatchResult upload_pending(const Call& call);

}  // namespace dispatch::cloud::telemetry_arms
