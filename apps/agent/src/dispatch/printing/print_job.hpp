#pragma once
// A print job's life after its submission: the job's events, its state transitions (with the
// snapshot of a finished print), and the task that uploads and starts it.
//
// Every state change goes through record_job_transition, which never fails towards its caller:
// the jobs store decides which moves are allowed and a refused one is only logged.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/caller_files.hpp"
#include "core/agent_state.hpp"
#include "core/jobs.hpp"
#include "core/prefs.hpp"
#include "platform/temp_dir.hpp"

namespace traceability {
class TempFile;
}

namespace dispatch::printing {

// How a print ended on its printer: the job's final state and its error text.
struct PrintEnd {
  jobs::JobState state = jobs::JobState::Completed;
  std::optional<std::string> error;
};

// What the submit tasks and the job watcher share: the cancel flags of running submit jobs (so
// that a cancel reaches an upload in flight), and the prints that ended on a printer before their
// job was recorded `printing` (a short print can end before its start is even answered).
class JobTracker {
 public:
  std::shared_ptr<std::atomic<bool>> add(const std::string& job_id);
  void remove(const std::string& job_id);
  // Raises the job's flag; false when no task of that job is running.
  bool cancel(const std::string& job_id);

  // Held while a job is recorded `printing` and while the watcher looks for the printing job of
  // a printer whose print ended, so that an end is either seen on the job or kept here.
  std::mutex printing_mutex;
  // With printing_mutex held: an end no printing job claimed, and taking it back.
  void note_unclaimed_end(const std::string& printer_id, PrintEnd end);
  std::optional<PrintEnd> take_unclaimed_end(const std::string& printer_id,
                                             std::chrono::steady_clock::time_point since);
  // With printing_mutex held: a start on its way to the printer, from its sending until its job
  // is recorded printing or failed. Meanwhile an end on that printer is kept for the new print,
  // never given to an older job that still reads printing.
  void note_starting(const std::string& printer_id);
  void note_start_answered(const std::string& printer_id);
  bool starting(const std::string& printer_id) const;
  // How many starts have been sent to the printer: a print that starts and stops unheard is one
  // of them, and each has one end however many signs of it the printer gives.
  std::uint64_t starts_sent(const std::string& printer_id) const;

  // The local G-code each submitted job was sent from, so that the slice folder's sweep keeps
  // what an unfinished job uses. Entries go when the sweep finds their job finished.
  void note_file(const std::string& job_id, const std::string& path);
  std::map<std::string, std::string> files() const;
  void forget_file(const std::string& job_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::pair<PrintEnd, std::chrono::steady_clock::time_point>> ends_;
  struct Starts {
    int in_flight = 0;
    std::uint64_t sent = 0;
  };
  std::map<std::string, Starts> starts_;
};

// The outermost message of a failure, without its causes (what job errors and refusals carry).
std::string outer_message(const std::exception& e);

// A JobEvent: `warnings`, `uploaded_bytes` and `total_bytes` are left out when absent.
core::JobEvent job_event(const std::string& job_id, const std::string& printer_id,
                         jobs::JobState state, const std::optional<std::string>& error,
                         const std::vector<std::string>& warnings = {},
                         std::optional<std::uint64_t> uploaded_bytes = std::nullopt,
                         std::optional<std::uint64_t> total_bytes = std::nullopt);

void announce_job_state(core::AgentState& state, const std::string& job_id,
                        const std::string& printer_id, jobs::JobState job_state,
                        const std::optional<std::string>& error);
// One `uploading` event carrying the warnings; nothing when there are none.
void emit_job_warnings(core::AgentState& state, const std::string& job_id,
                       const std::string& printer_id, std::vector<std::string> warnings);

// The job row; base::Error "not found: <id>" when there is none.
jobs::PrintJobRecord load_job(core::AgentState& state, const std::string& job_id);
// Of the printer's 16 newest jobs, the first printing or paused one.
std::optional<jobs::PrintJobRecord> find_active_printing_job(core::AgentState& state,
                                                             const std::string& printer_id);
// Keeps the upload's digest on the row; a failure is logged.
void store_gcode_hash(core::AgentState& state, const std::string& job_id,
                      const std::string& digest);

// Moves the job, announces the new state and, for a final one, writes the print snapshot (when
// the user opted in). True when the store accepted the move.
bool record_job_transition(core::AgentState& state, const std::string& job_id,
                           const std::string& printer_id, jobs::JobState to,
                           const std::optional<std::string>& error = std::nullopt);
// What follows a stored move (with the serial print's report committed beside it): the event,
// and for a final state the snapshot and the presets' outcome.
void after_job_transition(core::AgentState& state, const std::string& job_id,
                          const std::string& printer_id, jobs::JobState to,
                          const std::optional<std::string>& error);

struct PlatformInfo {
  std::string os;
  std::string arch;
};
PlatformInfo platform_info();

// The anonymised record of a finished print, as its file text (keys in their fixed order).
std::string print_snapshot_text(const jobs::PrintJobRecord& job, prefs::OptInLevel level,
                                const std::string& agent_version, const std::string& snapshot_id);
// Writes a new snapshot of the job into `outbox`; the file's path. Throws base::Error.
std::filesystem::path write_print_snapshot(const std::filesystem::path& outbox,
                                           const jobs::PrintJobRecord& job,
                                           prefs::OptInLevel level,
                                           const std::string& agent_version);

// What the submit handler hands to the job task.
struct SubmitJob {
  std::string job_id;
  std::string printer_id;
  std::string gcode_path;
  // The G-code, open: the checks before the submission judged this descriptor, and the job reads
  // only it, never gcode_path again.
  std::shared_ptr<const base::CallerFile> file;
  std::string remote_name;
  bool start = true;
  // The folder of G-code sent inline; removed when the job ends.
  std::shared_ptr<platform::TempFolder> temp{};
  // A serial print's snapshot (gcode_path names it); removed when the job ends.
  std::shared_ptr<::traceability::TempFile> passport_copy{};
};

// Uploads and starts one job. Before the upload and before the start the job reads its row
// again: a job cancelled meanwhile goes no further and sends nothing more.
boost::asio::awaitable<void> run_print_submit_job(std::shared_ptr<core::AgentState> state,
                                                  SubmitJob job);
// Spawns run_print_submit_job as a detached task on the printers' io context.
void spawn_print_submit_job(std::shared_ptr<core::AgentState> state, SubmitJob job);

}  // namespace dispatch::printing
