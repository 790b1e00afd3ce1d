/*
 * Wraps the job table for the print-job code. Each function takes the database lock for its own
 * query and releases it on return, so two calls in a row may see different states of a row. Only
 * load_job raises its failures; the others log them or answer with nothing.
 */
#include "print_jobs/rows.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/db.hpp"

namespace print_jobs {
// The row is copied out before the lock goes, so it is a snapshot: load it again after a wait or a
// transition.
jobs::PrintJobRecord load_job(core::AgentState& state, const std::string& job_id) {
  std::optional<jobs::PrintJobRecord> job;
  {
    auto conn = state.db->lock();
    job = jobs::get_job(*conn, job_id);
  }
  if (!job) throw base::Error("not found: " + base::excerpt(job_id));
  return std::move(*job);
}

// The front is the newest because running_jobs lists newest first. Nothing may also mean that the
// database could not be read, so it does not prove the printer idle.
std::optional<jobs::PrintJobRecord> find_active_printing_job(core::AgentState& state,
                                                             const std::string& printer_id) {
  auto open = running_jobs(state, printer_id);
  if (open.empty()) return std::nullopt;
  return std::move(open.front());
}

std::vector<jobs::PrintJobRecord> running_jobs(core::AgentState& state,
                                               const std::string& printer_id) {
  std::vector<jobs::PrintJobRecord> out;
  try {
    auto conn = state.db->lock();
    out = jobs::open_jobs(*conn, printer_id);
  } catch (const std::exception& e) {
    // The list stays empty after a failure, which callers cannot tell from a printer with no open
    // jobs.
    base::log::warn("could not list the printer's open jobs",
                    {{"e", base::chain_text(e)}, {"printer_id", printer_id}});
  }
  return out;
}

void store_gcode_hash(core::AgentState& state, const std::string& job_id,
                      const std::string& digest) {
  try {
    // The lock lasts only for this condition. A false answer is thrown to the handler below, so a
    // missing row is logged like a database error.
    if (!jobs::set_gcode_hash(*state.db->lock(), job_id, digest)) {
      throw base::Error("job " + job_id + " not found");
    }
  } catch (const std::exception& e) {
    base::log::warn("could not keep the uploaded G-code hash",
                    {{"e", base::chain_text(e)}, {"job_id", job_id}});
  }
}

// A lost name does not stop the job, but later matching by file will not find it:
// stored_printer_file then has no name to give.
void store_printer_file(core::AgentState& state, const std::string& job_id,
                        const std::string& name) {
  try {
    auto conn = state.db->lock();
    jobs::set_printer_file(*conn, job_id, name);
  } catch (const std::exception& e) {
    base::log::warn("could not keep the job's file name on the printer",
                    {{"e", base::chain_text(e)}, {"job_id", job_id}});
  }
}

// A failed read looks the same as a name never stored, and is not logged.
std::optional<std::string> stored_printer_file(core::AgentState& state, const std::string& job_id) {
  try {
    auto conn = state.db->lock();
    return jobs::printer_file(*conn, job_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Once stored, this id alone picks the job's history entry, ahead of the file name.
void store_printer_job_id(core::AgentState& state, const std::string& job_id,
                          const std::string& printer_job) {
  try {
    auto conn = state.db->lock();
    jobs::set_printer_job_id(*conn, job_id, printer_job);
  } catch (const std::exception& e) {
    base::log::warn("could not keep the printer's id of the job's print",
                    {{"e", base::chain_text(e)}, {"job_id", job_id}});
  }
}

// Without an id, history_entry falls back to the file name, so a failed read makes the match
// looser rather than impossible.
std::optional<std::string> stored_printer_job_id(core::AgentState& state,
                                                 const std::string& job_id) {
  try {
    auto conn = state.db->lock();
    return jobs::printer_job_id(*conn, job_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace print_jobs
