#pragma once
// A finished print counts towards the health of each preset its job was sliced with, and the
// window hears of the new totals.
#include <string>

#include "core/jobs.hpp"
#include "state/agent_state.hpp"

namespace print_jobs {

// Completed counts as a success and failed as a failure; a canceled job counts nothing. Never
// fails: each problem is logged and the next preset is weighed.
void record_preset_health(core::AgentState& state, const std::string& job_id, jobs::JobState to);

}  // namespace print_jobs
