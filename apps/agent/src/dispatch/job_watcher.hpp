#pragma once
// The job-transition watcher: one task for the whole agent that turns the end of a print on a
// printer (printing or paused, then idle or error) into the final state of its job.
#include <memory>

#include "core/agent_state.hpp"

namespace dispatch {

// Starts the watcher on the printers' io context; it ends when the status channel closes.
void start_job_watcher(std::shared_ptr<core::AgentState> state);

}  // namespace dispatch
