#pragma once
// The print job listing arms: agent.print.list_jobs and agent.print.history (one behaviour).
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::printing::print_jobs {

// The rows of the method registry served here, both by list_jobs.
std::span<const MethodInfo> methods();

// {"jobs": [...]} newest first. Null params list with the defaults (every printer, 100 jobs);
// params that are neither null nor an object are refused.
server::DispatchResult list_jobs(core::AgentState& state, nlohmann::json params);

}  // namespace dispatch::printing::print_jobs
