#pragma once
// The slice job methods: `agent.slice.file` (checks the profile selection, then hands the job
// to the slicing service), `agent.slice.status` and `agent.slice.cancel`.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"
#include "slicing/job.hpp"
#include "state/agent_state.hpp"

namespace dispatch::slice_jobs {

using slicing::bed_center;
using slicing::slice_warnings;

// The agent.slice.* rows of the method registry.
std::span<const MethodInfo> methods();

// A `print_to` printer gets the completed job's G-code (see print_after_slice.hpp). The caller's
// paths are checked on the blocking pool first (slice_params::check_slice_paths).
boost::asio::awaitable<server::DispatchResult> handle(std::shared_ptr<core::AgentState> state,
                                                      server::CallContext context,
                                                      std::string method, nlohmann::json params);

}  // namespace dispatch::slice_jobs
