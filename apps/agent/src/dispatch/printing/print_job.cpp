#include "dispatch/printing/print_job.hpp"

#include <sys/utsname.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/evp.h>

#include "base/atomic_file.hpp"
#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/ulid.hpp"
#include "core/db.hpp"
#include "dispatch/printing/print_outcome_health.hpp"
#include "dispatch/printing/print_submit_footer.hpp"
#include "dispatch/printing/upload_progress.hpp"
#include "printer/controller.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "printer/moonraker.hpp"
#include "record/json.hpp"
#include "telemetry/scrub.hpp"
#include "traceability/serial_prints.hpp"

namespace dispatch::printing {
namespace {

using nlohmann::json;
using jobs::JobState;

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return base::to_hex(std::span<const std::uint8_t>(digest, len));
}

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

std::string outer_message(const std::exception& e) {
  if (auto* error = dynamic_cast<const base::Error*>(&e)) return error->message();
  return e.what();
}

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

std::shared_ptr<std::atomic<bool>> JobTracker::add(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  flags_[job_id] = flag;
  return flag;
}

void JobTracker::remove(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  flags_.erase(job_id);
}

bool JobTracker::cancel(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(job_id);
  if (it == flags_.end()) return false;
  it->second->store(true);
  return true;
}

void JobTracker::note_unclaimed_end(const std::string& printer_id, PrintEnd end) {
  std::lock_guard lock(mutex_);
  ends_[printer_id] = {std::move(end), std::chrono::steady_clock::now()};
}

std::optional<PrintEnd> JobTracker::take_unclaimed_end(
    const std::string& printer_id, std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(mutex_);
  auto it = ends_.find(printer_id);
  if (it == ends_.end()) return std::nullopt;
  auto [outcome, at] = it->second;
  ends_.erase(it);
  if (at < since) return std::nullopt;
  return outcome;
}

void JobTracker::note_starting(const std::string& printer_id) {
  std::lock_guard lock(mutex_);
  auto& starts = starts_[printer_id];
  ++starts.in_flight;
  ++starts.sent;
}

void JobTracker::note_start_answered(const std::string& printer_id) {
  std::lock_guard lock(mutex_);
  auto it = starts_.find(printer_id);
  if (it != starts_.end() && it->second.in_flight > 0) --it->second.in_flight;
}

bool JobTracker::starting(const std::string& printer_id) const {
  std::lock_guard lock(mutex_);
  auto it = starts_.find(printer_id);
  return it != starts_.end() && it->second.in_flight > 0;
}

std::uint64_t JobTracker::starts_sent(const std::string& printer_id) const {
  std::lock_guard lock(mutex_);
  auto it = starts_.find(printer_id);
  return it == starts_.end() ? 0 : it->second.sent;
}

void JobTracker::note_file(const std::string& job_id, const std::string& path) {
  std::lock_guard lock(mutex_);
  files_[job_id] = path;
}

std::map<std::string, std::string> JobTracker::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

void JobTracker::forget_file(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  files_.erase(job_id);
}

core::JobEvent job_event(const std::string& job_id, const std::string& printer_id,
                         JobState state, const std::optional<std::string>& error,
                         const std::vector<std::string>& warnings,
                         std::optional<std::uint64_t> uploaded_bytes,
                         std::optional<std::uint64_t> total_bytes) {
  json value{{"job_id", job_id},
             {"printer_id", printer_id},
             {"state", std::string(jobs::to_string(state))},
             {"error", error ? json(*error) : json(nullptr)},
             {"timestamp", unix_seconds()}};
  if (!warnings.empty()) value["warnings"] = warnings;
  if (uploaded_bytes) value["uploaded_bytes"] = *uploaded_bytes;
  if (total_bytes) value["total_bytes"] = *total_bytes;
  return core::JobEvent{std::move(value)};
}

void announce_job_state(core::AgentState& state, const std::string& job_id,
                        const std::string& printer_id, JobState job_state,
                        const std::optional<std::string>& error) {
  state.events.job.send(job_event(job_id, printer_id, job_state, error));
}

void emit_job_warnings(core::AgentState& state, const std::string& job_id,
                       const std::string& printer_id, std::vector<std::string> warnings) {
  if (warnings.empty()) return;
  state.events.job.send(job_event(job_id, printer_id, JobState::Uploading, std::nullopt, warnings));
}

jobs::PrintJobRecord load_job(core::AgentState& state, const std::string& job_id) {
  std::optional<jobs::PrintJobRecord> job;
  {
    auto conn = state.db->lock();
    job = jobs::get_job(*conn, job_id);
  }
  if (!job) throw base::Error("not found: " + job_id);
  return std::move(*job);
}

std::optional<jobs::PrintJobRecord> find_active_printing_job(core::AgentState& state,
                                                             const std::string& printer_id) {
  try {
    auto conn = state.db->lock();
    for (auto& job : jobs::list_jobs(*conn, jobs::JobFilter{printer_id, std::nullopt}, 16)) {
      if (job.state == JobState::Printing || job.state == JobState::Paused) return job;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void store_gcode_hash(core::AgentState& state, const std::string& job_id,
                      const std::string& digest) {
  try {
    auto conn = state.db->lock();
    auto changed = conn->execute("UPDATE jobs SET gcode_hash = ?1 WHERE id = ?2", digest, job_id);
    if (changed != 1) throw base::Error("job " + job_id + " not found");
  } catch (const std::exception& e) {
    base::log::warn("could not keep the uploaded G-code hash",
                    {{"e", base::chain_text(e)}, {"job_id", job_id}});
  }
}

PlatformInfo platform_info() {
  struct utsname names {};
  std::string arch = ::uname(&names) == 0 ? names.machine : "unknown";
  return PlatformInfo{"linux", std::move(arch)};
}

std::string print_snapshot_text(const jobs::PrintJobRecord& job, prefs::OptInLevel level,
                                const std::string& agent_version,
                                const std::string& snapshot_id) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? record::to_compact(json(*v)) : std::string("null");
  };
  std::optional<std::int64_t> duration;
  if (job.started_at && job.finished_at && *job.finished_at >= *job.started_at) {
    duration = *job.finished_at - *job.started_at;
  }
  std::optional<std::string> error;
  if (job.error) error = telemetry::scrub_home_dir(*job.error);
  const PlatformInfo platform = platform_info();
  std::string out;
  out.reserve(128);
  auto member = [&out](std::string_view key, const std::string& value, bool last = false) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += value;
    out += last ? "\n" : ",\n";
  };
  out += "{\n";
  member("schema_version", "1");
  member("snapshot_id", record::to_compact(json(snapshot_id)));
  member("job_id", record::to_compact(json(job.id)));
  member("printer_id_hash", record::to_compact(json(sha256_hex(job.printer_id))));
  member("project_hash", text_or_null(job.project_hash));
  member("gcode_hash", text_or_null(job.gcode_hash));
  member("started_at", std::to_string(job.started_at.value_or(0)));
  member("finished_at", job.finished_at ? std::to_string(*job.finished_at) : "null");
  member("duration_seconds", duration ? std::to_string(*duration) : "null");
  member("final_state", record::to_compact(json(std::string(jobs::to_string(job.state)))));
  member("error", text_or_null(error));
  member("opt_in_level", record::to_compact(json(std::string(prefs::to_text(level)))));
  member("agent_version", record::to_compact(json(agent_version)));
  member("platform", "{\n    \"os\": " + record::to_compact(json(platform.os)) +
                         ",\n    \"arch\": " + record::to_compact(json(platform.arch)) + "\n  }");
  member("mesh_metadata", "null");
  member("frame_count", "0", true);
  out += "}";
  return out;
}

std::filesystem::path write_print_snapshot(const std::filesystem::path& outbox,
                                           const jobs::PrintJobRecord& job,
                                           prefs::OptInLevel level,
                                           const std::string& agent_version) {
  const std::string id = base::new_ulid();
  auto path = outbox / (id + ".payload.json");
  base::write_file_atomic(path, print_snapshot_text(job, level, agent_version, id));
  return path;
}

bool record_job_transition(core::AgentState& state, const std::string& job_id,
                           const std::string& printer_id, JobState to,
                           const std::optional<std::string>& error) {
  try {
    auto conn = state.db->lock();
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    jobs::transition(*conn, job_id, to, error);
    // A serial print's report is committed with the state it reports, or neither is.
    ::traceability::queue_passport_report(*conn, job_id, jobs::to_string(to));
    tx.commit();
  } catch (const std::exception& e) {
    base::log::warn("job transition failed", {{"e", base::chain_text(e)}, {"job_id", job_id}});
    return false;
  }
  after_job_transition(state, job_id, printer_id, to, error);
  return true;
}

void after_job_transition(core::AgentState& state, const std::string& job_id,
                          const std::string& printer_id, JobState to,
                          const std::optional<std::string>& error) {
  announce_job_state(state, job_id, printer_id, to, error);
  if (!jobs::is_final(to)) return;
  const auto level = state.prefs.snapshot().telemetry_opt_in;
  if (level != prefs::OptInLevel::Off) {
    try {
      auto job = load_job(state, job_id);
      try {
        auto path = write_print_snapshot(state.outbox_dir, job, level, state.agent_version);
        base::log::info("wrote print snapshot",
                        {{"path", path.string()}, {"level", std::string(prefs::to_text(level))}});
      } catch (const std::exception& e) {
        base::log::warn("snapshot: write_to_outbox failed",
                        {{"e", base::chain_text(e)}, {"job_id", job_id}});
      }
    } catch (const std::exception& e) {
      base::log::warn("snapshot: job lookup failed",
                      {{"e", base::chain_text(e)}, {"job_id", job_id}});
    }
  }
  record_preset_health(state, job_id, to);
}

boost::asio::awaitable<void> run_print_submit_job(std::shared_ptr<core::AgentState> state,
                                                  SubmitJob job) {
  auto& st = *state;
  std::shared_ptr<std::atomic<bool>> cancelled =
      st.job_tracker ? st.job_tracker->add(job.job_id) : std::make_shared<std::atomic<bool>>(false);
  struct Unregister {
    core::AgentState& st;
    std::string id;
    ~Unregister() {
      if (st.job_tracker) st.job_tracker->remove(id);
    }
  } unregister{st, job.job_id};

  // A cancel that came before the task ran leaves nothing to do.
  if (is_gone(st, job.job_id)) co_return;
  if (!record_job_transition(st, job.job_id, job.printer_id, JobState::Uploading)) co_return;

  std::vector<std::string> warnings = co_await filament_warnings(st, job);
  emit_job_warnings(st, job.job_id, job.printer_id, std::move(warnings));

  auto reporter = std::make_shared<UploadProgressReporter>(job.job_id, job.printer_id,
                                                           st.events.job);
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
  const auto start_sent = std::chrono::steady_clock::now();
  if (st.job_tracker) {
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
    if (st.job_tracker) {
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
  if (!st.job_tracker) {
    record_job_transition(st, job.job_id, job.printer_id, JobState::Printing);
    co_return;
  }
  // A print that already ended (the watcher saw it and found no printing job) ends the job now.
  std::lock_guard lock(st.job_tracker->printing_mutex);
  st.job_tracker->note_start_answered(job.printer_id);
  if (!record_job_transition(st, job.job_id, job.printer_id, JobState::Printing)) co_return;
  if (auto end = st.job_tracker->take_unclaimed_end(job.printer_id, start_sent)) {
    record_job_transition(st, job.job_id, job.printer_id, end->state, end->error);
  }
}

void spawn_print_submit_job(std::shared_ptr<core::AgentState> state, SubmitJob job) {
  auto& io = *state->printer_controller->env().io;
  // The task owns the inline G-code's folder: it goes when the job ends, whatever the outcome.
  auto temp = job.temp;
  auto id = job.job_id;
  if (state->job_tracker) state->job_tracker->note_file(job.job_id, job.gcode_path);
  boost::asio::co_spawn(boost::asio::make_strand(io),
                        run_print_submit_job(std::move(state), std::move(job)),
                        [temp, id](std::exception_ptr failure) {
                          if (failure) {
                            base::log::error("print job task failed",
                                             {{"e", base::chain_text(failure)}, {"job_id", id}});
                          }
                          if (temp) temp->remove();
                        });
}

}  // namespace dispatch::printing
