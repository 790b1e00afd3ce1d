#pragma once
// agent.printer.list_cloud: the printers the signed-in user has at the cloud, as the cloud's
// device list gives them (the agent's own registry is printer_registry.hpp).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::printers::cloud_printers {

// The method registry's row of list_cloud.
std::span<const MethodInfo> methods();

// {"printers": [...]} from the cloud's device list.
boost::asio::awaitable<server::DispatchResult> list_cloud(core::AgentState& state);

}  // namespace dispatch::printers::cloud_printers
