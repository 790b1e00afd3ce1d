/*
 * Tells whether a job's print is the one on its printer, and ends a job whose print is not by what
 * the printer's history says. The first goes by the tracker's binding, or by file names while the
 * tracker knows nothing of the printer. The second reads history over the network, then moves the
 * row through the recorded transitions.
 */
#include "print_jobs/current.hpp"

#include <mutex>

#include "core/job_tracker.hpp"
#include "print_jobs/rows.hpp"
#include "print_jobs/settle.hpp"
#include "print_jobs/transitions.hpp"
#include "printer/controller.hpp"

namespace print_jobs {

using jobs::JobState;

bool is_current_print(core::AgentState& state, const jobs::PrintJobRecord& job) {
  // Held to the return, so the database lock inside running_jobs is taken under this mutex, in
  // that order.
  std::lock_guard lock(state.job_tracker->printing_mutex);
  if (state.job_tracker->print_known(job.printer_id)) {
    return state.job_tracker->bound_print(job.printer_id) == job.id;
  }
  auto now = state.printer_controller->status(job.printer_id);
  if (!now || !now->progress) return false;
  if (now->state != printer::PrinterState::Printing &&
      now->state != printer::PrinterState::Paused) {
    return false;
  }
  const auto& file = now->progress->filename;
  // The jobs come newest first and the first with the file decides: if jobs 9 and 7 both hold
  // a.gcode and 9 is newer, 9 is current and 7 is not. A job with no stored name matches nothing.
  for (const auto& open : running_jobs(state, job.printer_id)) {
    if (stored_printer_file(state, open.id) == file) return open.id == job.id;
  }
  return false;
}

boost::asio::awaitable<std::expected<jobs::PrintJobRecord, std::string>> settle_not_current(
    std::shared_ptr<core::AgentState> state, jobs::PrintJobRecord job) {
  Unsettled unsettled{job.id, stored_printer_file(*state, job.id),
                      stored_printer_job_id(*state, job.id)};
  HistoryRead read;
  std::optional<std::string> cut;
  try {
    auto adapter = state->printer_controller->adapter(job.printer_id);
    std::vector<Unsettled> asked{unsettled};
    read = co_await read_history(adapter, std::move(asked));
  } catch (const std::exception& e) {
    cut = std::string(e.what());
  }
  if (!cut && read.cut) cut = "the printer's print history could not be read";
  if (cut) co_return std::unexpected(*cut);
  // The printer's report is of another print: only the history speaks of the job's.
  const auto end = settled_end(unsettled, read.entries, FirstReport{});
  // The job may have ended while the history was being read, so its row is loaded afresh and an
  // ended one is returned untouched.
  auto row = load_job(*state, job.id);
  if (row.state == JobState::Printing || row.state == JobState::Paused) {
    // A paused job passes through Printing on its way to Completed, so two transitions are
    // recorded.
    if (row.state == JobState::Paused && end.state == JobState::Completed) {
      record_job_transition(*state, job.id, job.printer_id, JobState::Printing);
    }
    record_job_transition(*state, job.id, job.printer_id, end.state, end.error);
    row = load_job(*state, job.id);
  }
  co_return row;
}

}  // namespace print_jobs
