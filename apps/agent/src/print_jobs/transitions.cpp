/*
 * Stores a job's move to a new state, then carries out what follows from it: the event and, for a
 * final state, a snapshot file in the outbox and the presets' outcome. The stored move comes first
 * in a transaction of its own, so a failure in the later steps leaves it in place. The snapshot is
 * built from the job loaded again after that commit, not from the caller's arguments.
 */
#include "print_jobs/transitions.hpp"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/ulid.hpp"
#include "core/db.hpp"
#include "print_jobs/events.hpp"
#include "print_jobs/outcome_health.hpp"
#include "print_jobs/rows.hpp"
#include "record/json.hpp"
#include "telemetry/scrub.hpp"
#include "traceability/serial_prints.hpp"

namespace print_jobs {
namespace {

using jobs::JobState;
using nlohmann::json;

}  // namespace

PlatformInfo platform_info() {
  struct utsname names {};
  // uname returns 0 on success; on failure the machine name is not read and the architecture is
  // "unknown".
  std::string arch = ::uname(&names) == 0 ? names.machine : "unknown";
  return PlatformInfo{"linux", std::move(arch)};
}

// The JSON is put together by hand because a default nlohmann object would sort its keys.
std::string print_snapshot_text(const jobs::PrintJobRecord& job, prefs::OptInLevel level,
                                const std::string& agent_version, const std::string& snapshot_id) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? record::to_compact(json(*v)) : std::string("null");
  };
  std::optional<std::int64_t> duration;
  // Needs both times, in order: 100 to 160 gives 60, equal times give 0, and an end before its
  // start gives null while both times are still written.
  if (job.started_at && job.finished_at && *job.finished_at >= *job.started_at) {
    duration = *job.finished_at - *job.started_at;
  }
  std::optional<std::string> error;
  // An error is free text that can hold a path, so it is scrubbed before it enters the snapshot.
  if (job.error) error = telemetry::scrub_home_dir(*job.error);
  const PlatformInfo platform = platform_info();
  std::string out;
  out.reserve(128);
  // The value goes in as it stands: callers pass finished JSON text, with strings already quoted
  // and escaped. The final member must set last, since JSON allows no trailing comma.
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
  member("printer_id_hash", record::to_compact(json(base::sha256_hex(job.printer_id))));
  member("project_hash", text_or_null(job.project_hash));
  member("gcode_hash", text_or_null(job.gcode_hash));
  // A missing start is written as 0, a missing end as null.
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
                                           const jobs::PrintJobRecord& job, prefs::OptInLevel level,
                                           const std::string& agent_version) {
  // One id names the file and fills snapshot_id, so the two match.
  const std::string id = base::new_ulid();
  auto path = outbox / (id + ".payload.json");
  base::write_file_atomic(path, print_snapshot_text(job, level, agent_version, id));
  return path;
}

bool record_job_transition(core::AgentState& state, const std::string& job_id,
                           const std::string& printer_id, JobState to,
                           const std::optional<std::string>& error) {
  try {
    // The connection is held only within this try block, so it is released before
    // after_job_transition loads the job through the same state.
    auto conn = state.db->lock();
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    jobs::transition(*conn, job_id, to, error);
    // A serial print's report is committed with the state it reports, or neither is.
    ::traceability::queue_passport_report(*conn, job_id, jobs::to_string(to));
    tx.commit();
  } catch (const std::exception& e) {
    base::log::warn("job transition failed", {{"e", base::chain_text(e)}, {"job_id", job_id}});
    // A move that was not stored has no event, snapshot or preset outcome.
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
  // Read once, so the check and the level written in the snapshot agree even if the preference
  // changes meanwhile.
  const auto level = state.prefs.snapshot().telemetry_opt_in;
  if (level != prefs::OptInLevel::Off) {
    try {
      auto job = load_job(state, job_id);
      // The inner try only tells a failed write from a failed lookup in the log; after either, the
      // preset outcome is still recorded.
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
  // Reached for every final state, also with telemetry off.
  record_preset_health(state, job_id, to);
}

}  // namespace print_jobs
