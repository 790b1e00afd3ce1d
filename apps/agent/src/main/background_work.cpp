#include "main/background_work.hpp"

#include "dispatch/slice_jobs/slice_folder_sweep.hpp"
#include "print_jobs/cut_jobs.hpp"
#include "print_jobs/watcher.hpp"
#include "traceability/serial_prints.hpp"

namespace startup {

void start_background_work(std::shared_ptr<core::AgentState> state) {
  // Before the watcher and before any request: only an earlier run's jobs can be cut.
  print_jobs::end_cut_jobs(*state);
  print_jobs::start_job_watcher(state);
  dispatch::slice_jobs::start_slice_folder_sweeper(state);
  traceability::spawn_outbox_task(*state->runtime, state->db, state->nimbusway);
}

}  // namespace startup
