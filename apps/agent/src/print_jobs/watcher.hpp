#pragma once
// The job-transition watcher: one task for the whole agent that follows each job's own print on
// its printer, from the printer's typed status record (core/print_report.hpp), to the job's
// final state. A print is bound to its job when its start is answered (or, heard afresh, by the
// file the printer names); every report, console line and host notice is judged against the
// print it names, never against "the newest printing job":
// - an end the printer reports (complete, cancelled, error, the file's last line) ends the bound
//   job; a printer still in error from an earlier print tells of a new print's quick failure only
//   by a new message, a new run or an error line right after the start;
// - another print begun at the printer (another file, the same file's run begun again, a "File
//   opened" line no start of this agent asked for) ends the job's print canceled;
// - the host's shutdown (webhooks "shutdown", its notice) fails the job with the host's words, its
//   restart with "the printer restarted during the print"; nothing it says until it is heard
//   afresh is a pause or an end;
// - a pause from wherever the print was pauses the job, a resume resumes it.
//
// No timer ends a job: a printer that cannot be heard is only that, and when it is heard again
// its first report and then its own history settle every open job (print_jobs/settle.hpp).
#include <memory>

#include "state/agent_state.hpp"

namespace print_jobs {

// Starts the watcher on the printers' io context; it ends when the status channel closes.
void start_job_watcher(std::shared_ptr<core::AgentState> state);

}  // namespace print_jobs
