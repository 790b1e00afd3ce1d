#pragma once
// The job rows a print job's code reads and keeps.
#include <optional>
#include <string>
#include <vector>

#include "core/jobs.hpp"
#include "state/agent_state.hpp"

namespace print_jobs {

// The job row; base::Error "not found: <id>" when there is none.
jobs::PrintJobRecord load_job(core::AgentState& state, const std::string& job_id);
// The newest of the printer's printing or paused jobs, however many jobs it has had.
std::optional<jobs::PrintJobRecord> find_active_printing_job(core::AgentState& state,
                                                             const std::string& printer_id);
// Keeps the upload's digest on the row; a failure is logged.
void store_gcode_hash(core::AgentState& state, const std::string& job_id,
                      const std::string& digest);
// Keeps the name the job's file is started under on the printer (a failure is logged), and reads
// it back (none when unknown or unreadable): what the printer names tells which print is whose.
void store_printer_file(core::AgentState& state, const std::string& job_id,
                        const std::string& name);
std::optional<std::string> stored_printer_file(core::AgentState& state, const std::string& job_id);
// The same for the id the printer's history gave the job's print.
void store_printer_job_id(core::AgentState& state, const std::string& job_id,
                          const std::string& printer_job);
std::optional<std::string> stored_printer_job_id(core::AgentState& state,
                                                 const std::string& job_id);
// The printer's printing and paused jobs, newest first; none when they cannot be read.
std::vector<jobs::PrintJobRecord> running_jobs(core::AgentState& state,
                                               const std::string& printer_id);

}  // namespace print_jobs
