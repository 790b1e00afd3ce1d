#pragma once
// The print job listing arms: agent.print.list_jobs and agent.print.history (one behaviour).
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::printing::print_jobs {

// The family's table: both methods, served by list_jobs.
const MethodTable& table();

// {"jobs": [...]} newest first. Null params list with the defaults (every printer, 100 jobs);
// params that are neither null nor an object are refused.
server::DispatchResult list_jobs(const Call& call);

}  // namespace dispatch::printing::print_jobs
