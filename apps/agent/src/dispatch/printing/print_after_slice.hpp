#pragma once
// Printing what a slice job produced: `agent.slice.file` with `print_to` waits for its job to
// complete and then submits the G-code through agent.print.submit. The outcome (the print job's
// id, or why it was refused) goes back onto the slice job, which announces it as a further event.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/broadcast.hpp"
#include "core/events.hpp"
#include "dispatch/printing/print_submit.hpp"
#include "server/server_state.hpp"
#include "slicing/service.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing {

// What a submission answered, as the slice job keeps it: the new job's id, or the error's reply
// text.
slicing::PrintOutcome print_outcome(const print_submit::Submitted& submitted);

// Follows `events` (subscribed before the slice job was started, so that no event is missed)
// until the job ends; a completed job with a G-code file is submitted to `printer_id`.
boost::asio::awaitable<void> print_after_slice(std::shared_ptr<core::AgentState> state,
                                               std::string slice_job_id, std::string printer_id,
                                               std::vector<std::string> preset_ids,
                                               base::Receiver<core::SliceEvent> events);

// Starts print_after_slice as a detached task on the agent's io threads.
void spawn_print_after_slice(std::shared_ptr<core::AgentState> state, std::string slice_job_id,
                             std::string printer_id, std::vector<std::string> preset_ids,
                             base::Receiver<core::SliceEvent> events);

}  // namespace dispatch::printing
