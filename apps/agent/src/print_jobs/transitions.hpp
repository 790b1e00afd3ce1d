#pragma once
// A print job's state transitions, with the snapshot of a finished print.
//
// Every state change goes through record_job_transition, which never fails towards its caller:
// the jobs store decides which moves are allowed and a refused one is only logged.
#include <filesystem>
#include <optional>
#include <string>

#include "core/jobs.hpp"
#include "core/prefs.hpp"
#include "state/agent_state.hpp"

namespace print_jobs {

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
                                           const jobs::PrintJobRecord& job, prefs::OptInLevel level,
                                           const std::string& agent_version);

}  // namespace print_jobs
