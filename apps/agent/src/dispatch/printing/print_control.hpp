#pragma once
// agent.print.cancel, agent.print.pause and agent.print.resume. The printer is asked first and
// the job's state follows what it accepted, so a refused command never leaves a job recorded in
// a state the print is not in.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing::print_control {

// The family's table: the methods below.
const MethodTable& table();

boost::asio::awaitable<server::DispatchResult> cancel(const Call& call);
boost::asio::awaitable<server::DispatchResult> pause(const Call& call);
boost::asio::awaitable<server::DispatchResult> resume(const Call& call);

}  // namespace dispatch::printing::print_control
