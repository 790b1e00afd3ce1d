#pragma once
// The job rows a print job's code reads and keeps.
#include <optional>
#include <string>

#include "core/agent_state.hpp"
#include "core/jobs.hpp"

namespace dispatch::printing {

// The job row; base::Error "not found: <id>" when there is none.
jobs::PrintJobRecord load_job(core::AgentState& state, const std::string& job_id);
// Of the printer's 16 newest jobs, the first printing or paused one.
std::optional<jobs::PrintJobRecord> find_active_printing_job(core::AgentState& state,
                                                             const std::string& printer_id);
// Keeps the upload's digest on the row; a failure is logged.
void store_gcode_hash(core::AgentState& state, const std::string& job_id,
                      const std::string& digest);

}  // namespace dispatch::printing
