/*
 * Ends as failed the jobs that list_untransferred finds, each in a transaction of its own, and
 * then runs the after-transition work for it.
 */
#include "print_jobs/cut_jobs.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "core/db.hpp"
#include "print_jobs/transitions.hpp"
#include "traceability/serial_prints.hpp"

namespace print_jobs {

void end_cut_jobs(core::AgentState& state) {
  // The list is copied out and the database lock released before the loop, which takes the lock
  // again for each job.
  std::vector<jobs::PrintJobRecord> cut;
  try {
    auto conn = state.db->lock();
    cut = jobs::list_untransferred(*conn);
  } catch (const std::exception& e) {
    base::log::warn("could not list the jobs an earlier run left", {{"e", base::chain_text(e)}});
    return;
  }
  for (const auto& job : cut) {
    const std::string error(job.state == jobs::JobState::Uploading ? kCutDuringUpload
                                                                   : kCutBeforeUpload);
    try {
      auto conn = state.db->lock();
      // The failed state and the report commit together or not at all; a throw leaves this job as
      // it was and the loop goes on.
      db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
      jobs::fail_cut_job(*conn, job.id, error);
      // As for any end: a serial print's report is committed with it.
      ::traceability::queue_passport_report(*conn, job.id, jobs::to_string(jobs::JobState::Failed));
      tx.commit();
    } catch (const std::exception& e) {
      base::log::warn("job transition failed", {{"e", base::chain_text(e)}, {"job_id", job.id}});
      continue;
    }
    // Runs after the commit and with the lock released, so what it sets off finds the failed state
    // already stored.
    after_job_transition(state, job.id, job.printer_id, jobs::JobState::Failed, error);
  }
  if (!cut.empty()) {
    base::log::info("jobs an earlier run left unfinished ended failed",
                    {{"count", static_cast<std::int64_t>(cut.size())}});
  }
}

}  // namespace print_jobs
