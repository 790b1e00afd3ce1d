#pragma once
// Jobs that an earlier run of the agent left half-way. A job's file reaches the printer only
// through the submit task of the run that accepted it; when that run ended without a word (a
// crash, a kill), its queued and uploading jobs would show a transfer in progress for good and
// could be taken as their printer's active job. At start-up they end `failed`, as a stop during
// the upload ends them (outside the transition table for a queued one: no run is left to move it
// on). Printing and paused jobs stay: their print may still run, and the job watcher follows it
// when the printer is heard again. Uploaded jobs stay too: the file is on the printer, and a job
// submitted without a start ends there.
#include <string_view>

#include "state/agent_state.hpp"

namespace print_jobs {

// The error of a job cut while its file was on its way to the printer.
inline constexpr std::string_view kCutDuringUpload =
    "upload failed: the agent stopped during the job";
// The error of a job cut before its upload began.
inline constexpr std::string_view kCutBeforeUpload = "the agent stopped during the job";

// Ends the cut jobs; before this run has accepted any job of its own. Failures are logged.
void end_cut_jobs(core::AgentState& state);

}  // namespace print_jobs
