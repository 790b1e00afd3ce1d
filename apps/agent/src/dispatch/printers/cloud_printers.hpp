#pragma once
// agent.printer.list_cloud: the printers the signed-in user has at the cloud, as the cloud's
// device list gives them (the agent's own registry is printer_registry.hpp).
#include <boost/asio/awaitable.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace dispatch::printers::cloud_printers {

// The family's table: its one row, list_cloud.
const MethodTable& table();

// {"printers": [...]} from the cloud's device list.
boost::asio::awaitable<server::DispatchResult> list_cloud(const Call& call);

}  // namespace dispatch::printers::cloud_printers
