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

// The family's table: agent.slice.*. A `print_to` printer gets the completed job's G-code (see
// print_after_slice.hpp); the caller's paths are checked on the blocking pool first
// (slice_params::check_slice_paths).
const MethodTable& table();

}  // namespace dispatch::slice_jobs
