/*
 * Builds the JSON of job events and sends them on the agent's job channel. State changes and
 * upload warnings both go through job_event, so they share one shape. Nothing here reads or
 * changes the job's row.
 */
#include "print_jobs/events.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace print_jobs {
namespace {

using jobs::JobState;
using nlohmann::json;

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A base::Error gives its own message alone; for other exceptions what() is the only text there
// is.
std::string outer_message(const std::exception& e) {
  if (auto* error = dynamic_cast<const base::Error*>(&e)) return error->message();
  return e.what();
}

// The error key is present in each event, null when there is none, while the optional keys are
// left out. Presence is tested, not value: an upload at 0 of 500 bytes still carries
// uploaded_bytes 0.
core::JobEvent job_event(const std::string& job_id, const std::string& printer_id, JobState state,
                         const std::optional<std::string>& error,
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
  // The state is fixed to uploading, whatever the row says, so call this only while the job
  // uploads.
  state.events.job.send(job_event(job_id, printer_id, JobState::Uploading, std::nullopt, warnings));
}

}  // namespace print_jobs
