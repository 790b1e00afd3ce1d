#include "dispatch/printing/print_job.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "core/job_tracker.hpp"
#include "dispatch/printing/print_submit_footer.hpp"
#include "dispatch/printing/upload_progress.hpp"
#include "print_jobs/events.hpp"
#include "print_jobs/rows.hpp"
#include "print_jobs/transitions.hpp"
#include "printer/controller.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "printer/moonraker.hpp"
#include "traceability/serial_prints.hpp"

namespace dispatch::printing {

using ::print_jobs::emit_job_warnings;
using ::print_jobs::find_active_printing_job;
using ::print_jobs::load_job;
using ::print_jobs::outer_message;
using ::print_jobs::record_job_transition;
using ::print_jobs::store_gcode_hash;
using ::print_jobs::store_printer_file;
namespace {

using jobs::JobState;
using nlohmann::json;

// Thrown through the upload's progress callback to abandon the transfer of a cancelled job.
struct JobCancelled : std::runtime_error {
  JobCancelled() : std::runtime_error("job cancelled") {}
};

bool is_gone(core::AgentState& state, const std::string& job_id) {
  try {
    return jobs::is_final(load_job(state, job_id).state);
  } catch (const std::exception&) {
    return true;
  }
}

// The G-code's filaments against what the printer's filament system has loaded; no warnings
// whenever either side cannot be read.
boost::asio::awaitable<std::vector<std::string>> filament_warnings(core::AgentState& st,
                                                                   const SubmitJob& job) {
  namespace fs = printer::filament_systems;
  std::vector<std::string> types;
  try {
    auto read = [file = job.file] { return gcode_filament_types(read_gcode_footer_window(*file)); };
    types = co_await base::run_blocking(*st.runtime, read);
  } catch (const std::exception& e) {
    base::log::warn("не удалось прочитать пруток из G-code",
                    {{"error", base::chain_text(e)}, {"gcode_path", job.gcode_path}});
    co_return std::vector<std::string>{};
  }
  if (types.empty()) co_return std::vector<std::string>{};
  fs::PrinterObjectsSnapshot snapshot;
  bool read = false;
  try {
    auto adapter = st.printer_controller->adapter(job.printer_id);
    snapshot = co_await fs::read_snapshot(adapter);
    read = true;
  } catch (const std::exception&) {
  }
  if (!read) co_return std::vector<std::string>{};
  auto status = fs::read_status(snapshot);
  if (!status) co_return std::vector<std::string>{};
  auto slots = fs::read_slot_state(snapshot.status.value_or(nlohmann::json::object()), *status);
  if (slots.connected && !*slots.connected) {
    co_return std::vector<std::string>{"коробка выключена — пруток не сверен"};
  }
  co_return check_filament_slots(types, *status, slots);
}

}  // namespace

// What follows "upload failed: " in the job's error: the printer's refusal says it once, and
// a transfer that failed keeps its cause (the host that cut it, the file that ended).
namespace {
std::string upload_failure_reason(const std::exception& e) {
  if (auto* refused = base::find_in_chain<printer::moonraker::UploadRefused>(e)) {
    return refused->reason();
  }
  return base::chain_text(e);
}
}  // namespace
boost::asio::awaitable<void> run_print_submit_job(std::shared_ptr<core::AgentState> state,
                                                  SubmitJob job) {
  auto& st = *state;
  std::shared_ptr<std::atomic<bool>> cancelled = st.job_tracker->add(job.job_id);
  struct Unregister {
    core::AgentState& st;
    std::string id;
    ~Unregister() { st.job_tracker->remove(id); }
  } unregister{st, job.job_id};

  // A cancel that came before the task ran leaves nothing to do.
  if (is_gone(st, job.job_id)) co_return;
  if (!record_job_transition(st, job.job_id, job.printer_id, JobState::Uploading)) co_return;

  std::vector<std::string> warnings = co_await filament_warnings(st, job);
  emit_job_warnings(st, job.job_id, job.printer_id, std::move(warnings));

  auto reporter =
      std::make_shared<UploadProgressReporter>(job.job_id, job.printer_id, st.events.job);
  printer::moonraker::UploadProgress progress = [reporter, cancelled](std::uint64_t sent,
                                                                      std::uint64_t total) {
    if (cancelled->load()) throw JobCancelled();
    reporter->report(sent, total);
  };

  std::optional<std::string> failure;
  std::string digest;
  if (is_gone(st, job.job_id) || cancelled->load()) co_return;
  try {
    auto adapter = st.printer_controller->adapter(job.printer_id);
    digest = co_await adapter.upload(job.file, job.remote_name, progress);
  } catch (const std::exception& e) {
    failure = upload_failure_reason(e);
    if (!cancelled->load()) {
      base::log::warn("upload failed", {{"e", base::chain_text(e)}, {"job_id", job.job_id}});
    }
  }
  // A job cancelled during its upload ends here, whatever the upload's outcome.
  if (cancelled->load() || is_gone(st, job.job_id)) co_return;
  if (failure) {
    record_job_transition(st, job.job_id, job.printer_id, JobState::Failed,
                          "upload failed: " + *failure);
    co_return;
  }
  store_gcode_hash(st, job.job_id, digest);
  if (!record_job_transition(st, job.job_id, job.printer_id, JobState::Uploaded)) co_return;
  if (!job.start) co_return;

  if (cancelled->load() || is_gone(st, job.job_id)) co_return;
  store_printer_file(st, job.job_id, job.remote_name);
  const auto start_sent = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(st.job_tracker->printing_mutex);
    st.job_tracker->note_starting(job.printer_id);
  }
  try {
    auto adapter = st.printer_controller->adapter(job.printer_id);
    co_await adapter.start(job.remote_name);
  } catch (const std::exception& e) {
    failure = outer_message(e);
    base::log::warn("start_print failed", {{"e", base::chain_text(e)}, {"job_id", job.job_id}});
  }
  if (failure) {
    {
      // A refused start ran no print: an end kept meanwhile is the end of the print the printer
      // was already running.
      std::lock_guard lock(st.job_tracker->printing_mutex);
      st.job_tracker->note_start_answered(job.printer_id);
      if (auto end = st.job_tracker->take_unclaimed_end(job.printer_id, start_sent)) {
        if (auto running = find_active_printing_job(st, job.printer_id)) {
          record_job_transition(st, running->id, job.printer_id, end->state, end->error);
        }
      }
    }
    record_job_transition(st, job.job_id, job.printer_id, JobState::Failed,
                          "start_print failed: " + *failure);
    co_return;
  }
  // Read before the job is announced printing: whoever waits for that event may let go of the
  // controller at once.
  const auto now = st.printer_controller->status(job.printer_id);
  // A print that already ended (the watcher saw it and found no printing job) ends the job now.
  std::lock_guard lock(st.job_tracker->printing_mutex);
  st.job_tracker->note_start_answered(job.printer_id);
  if (!record_job_transition(st, job.job_id, job.printer_id, JobState::Printing)) co_return;
  st.job_tracker->bind_print(job.printer_id, job.job_id);
  if (auto end = st.job_tracker->take_unclaimed_end(job.printer_id, start_sent)) {
    st.job_tracker->unbind_print(job.printer_id);
    record_job_transition(st, job.job_id, job.printer_id, end->state, end->error);
    co_return;
  }
  // A print that paused itself before its job was printing (a PAUSE near the file's start):
  // the watcher found no job to move then.
  if (now && now->state == printer::PrinterState::Paused && now->progress &&
      now->progress->filename == job.remote_name) {
    record_job_transition(st, job.job_id, job.printer_id, JobState::Paused);
  }
}

void spawn_print_submit_job(std::shared_ptr<core::AgentState> state, SubmitJob job) {
  auto& io = *state->printer_controller->env().io;
  // The task owns the inline G-code's folder: it goes when the job ends, whatever the outcome.
  auto temp = job.temp;
  auto id = job.job_id;
  state->job_tracker->note_file(job.job_id, job.gcode_path);
  base::spawn(boost::asio::make_strand(io), run_print_submit_job(std::move(state), std::move(job)),
              [temp, id](std::exception_ptr failure) {
                if (failure) {
                  base::log::error("print job task failed",
                                   {{"e", base::chain_text(failure)}, {"job_id", id}});
                }
                if (temp) temp->remove();
              });
}

}  // namespace dispatch::printing