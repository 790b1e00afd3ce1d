#pragma once
// Whether a job's print is the one its printer runs now, and settling a job whose print is not:
// a cancel, pause or resume acts on the printer only for the job's own print, never on whatever
// the printer happens to print.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/jobs.hpp"
#include "state/agent_state.hpp"

namespace print_jobs {

// The job (printing or paused) is the printer's current print: the watcher bound the print to
// it, or, before the watcher has heard the printer, the printer runs the job's file and no newer
// open job has that file.
bool is_current_print(core::AgentState& state, const jobs::PrintJobRecord& job);

// Ends the job as its printer's history tells (failed, its print unheard, when the history tells
// nothing); its row afterwards. The reading cut short (the connection ended) leaves it open and
// gives the reason.
boost::asio::awaitable<std::expected<jobs::PrintJobRecord, std::string>> settle_not_current(
    std::shared_ptr<core::AgentState> state, jobs::PrintJobRecord job);

}  // namespace print_jobs
