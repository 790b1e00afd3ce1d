#include "print_jobs/rows.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/db.hpp"

namespace print_jobs {
namespace {

using jobs::JobState;

}  // namespace

jobs::PrintJobRecord load_job(core::AgentState& state, const std::string& job_id) {
  std::optional<jobs::PrintJobRecord> job;
  {
    auto conn = state.db->lock();
    job = jobs::get_job(*conn, job_id);
  }
  if (!job) throw base::Error("not found: " + base::excerpt(job_id));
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

std::vector<jobs::PrintJobRecord> running_jobs(core::AgentState& state,
                                               const std::string& printer_id) {
  std::vector<jobs::PrintJobRecord> out;
  try {
    auto conn = state.db->lock();
    for (auto& job : jobs::list_jobs(*conn, jobs::JobFilter{printer_id, std::nullopt}, 16)) {
      if (job.state == JobState::Printing || job.state == JobState::Paused) {
        out.push_back(std::move(job));
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

void store_gcode_hash(core::AgentState& state, const std::string& job_id,
                      const std::string& digest) {
  try {
    if (!jobs::set_gcode_hash(*state.db->lock(), job_id, digest)) {
      throw base::Error("job " + job_id + " not found");
    }
  } catch (const std::exception& e) {
    base::log::warn("could not keep the uploaded G-code hash",
                    {{"e", base::chain_text(e)}, {"job_id", job_id}});
  }
}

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

std::optional<std::string> stored_printer_file(core::AgentState& state, const std::string& job_id) {
  try {
    auto conn = state.db->lock();
    return jobs::printer_file(*conn, job_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace print_jobs
