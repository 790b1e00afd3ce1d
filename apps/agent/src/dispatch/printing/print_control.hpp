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

// The rows of the method registry served here.
std::span<const MethodInfo> methods();
// The method's arm; a name of none of them is not found.
boost::asio::awaitable<server::DispatchResult> dispatch(std::shared_ptr<core::AgentState> state,
                                                        std::string method, nlohmann::json params);

boost::asio::awaitable<server::DispatchResult> cancel(std::shared_ptr<core::AgentState> state,
                                                      nlohmann::json params);
boost::asio::awaitable<server::DispatchResult> pause(std::shared_ptr<core::AgentState> state,
                                                     nlohmann::json params);
boost::asio::awaitable<server::DispatchResult> resume(std::shared_ptr<core::AgentState> state,
                                                      nlohmann::json params);

}  // namespace dispatch::printing::print_control
