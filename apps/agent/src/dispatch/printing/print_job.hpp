#pragma once
// The task that uploads and starts a submitted print job.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/caller_files.hpp"
#include "platform/temp_dir.hpp"
#include "state/agent_state.hpp"

namespace traceability {
class TempFile;
}

namespace dispatch::printing {

// What the submit handler hands to the job task.
struct SubmitJob {
  std::string job_id;
  std::string printer_id;
  std::string gcode_path;
  // The G-code, open: the checks before the submission judged this descriptor, and the job reads
  // only it, never gcode_path again.
  std::shared_ptr<const base::CallerFile> file;
  std::string remote_name;
  bool start = true;
  // The folder of G-code sent inline; removed when the job ends.
  std::shared_ptr<platform::TempFolder> temp{};
  // A serial print's snapshot (gcode_path names it); removed when the job ends.
  std::shared_ptr<::traceability::TempFile> passport_copy{};
};

// Uploads and starts one job. Before the upload and before the start the job reads its row
// again: a job cancelled meanwhile goes no further and sends nothing more.
boost::asio::awaitable<void> run_print_submit_job(std::shared_ptr<core::AgentState> state,
                                                  SubmitJob job);
// Spawns run_print_submit_job as a detached task on the printers' io context.
void spawn_print_submit_job(std::shared_ptr<core::AgentState> state, SubmitJob job);

}  // namespace dispatch::printing
