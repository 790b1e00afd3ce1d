#pragma once
// The job-transition watcher: one task for the whole agent that turns the end of a print on a
// printer (printing or paused, then idle or error) into the final state of its job. A printer
// still in error from an earlier print reports a new print's quick failure only by a new message,
// a new run (file, print time or total time) or an error line right after the start; that too
// ends the job.
//
// A connection that drops mid-print is not the print's end: the job keeps its state and, when the
// printer is heard again, its print_stats decide (the same file printing or paused: nothing
// changed; complete, error or cancelled: the job ends so; another file or standby: the job
// failed). A printer not heard again within ten minutes fails the job.
#include <memory>

#include "state/agent_state.hpp"

namespace print_jobs {

// Starts the watcher on the printers' io context; it ends when the status channel closes.
void start_job_watcher(std::shared_ptr<core::AgentState> state);

}  // namespace print_jobs
