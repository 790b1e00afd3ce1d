#pragma once
// What a print job announces: its `job` events and the error text they carry.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/jobs.hpp"
#include "state/agent_state.hpp"

namespace print_jobs {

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

}  // namespace print_jobs
