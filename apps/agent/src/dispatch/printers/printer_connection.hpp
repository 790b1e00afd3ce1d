#pragma once
// The printer connection arms: connect, disconnect and status of a registered printer (and, with
// the HTTP client, the address and camera probes and the LAN scan). The live connections belong
// to the printer controller in the agent state.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::printers::printer_connection {

// The rows of the method registry served here.
std::span<const MethodInfo> methods();
// The method's arm; a name of none of them is not found.
boost::asio::awaitable<server::DispatchResult> dispatch(std::shared_ptr<core::AgentState> state,
                                                        std::string method, nlohmann::json params);

// {"printer_id", "status"}: retires any earlier connection, registers the new one (reachable or
// not) and saves a given key when asked.
boost::asio::awaitable<server::DispatchResult> connect(std::shared_ptr<core::AgentState> state,
                                                       nlohmann::json params);
// {"printer_id", "connected": false}, also for a printer that was never connected.
boost::asio::awaitable<server::DispatchResult> disconnect(std::shared_ptr<core::AgentState> state,
                                                          nlohmann::json params);
// {"printer_id", "status"}; not found for a printer without connection.
server::DispatchResult status(core::AgentState& state, nlohmann::json params);
// PrinterProbeResult / CameraProbeResult: failures are inside the result.
boost::asio::awaitable<server::DispatchResult> probe(std::shared_ptr<core::AgentState> state,
                                                     nlohmann::json params);
boost::asio::awaitable<server::DispatchResult> probe_camera(std::shared_ptr<core::AgentState> state,
                                                            nlohmann::json params);
// ScanStatus of a new scan of the local private networks, and of a scan by id.
server::DispatchResult scan_lan(core::AgentState& state, nlohmann::json params);
server::DispatchResult scan_status(core::AgentState& state, nlohmann::json params);

}  // namespace dispatch::printers::printer_connection
