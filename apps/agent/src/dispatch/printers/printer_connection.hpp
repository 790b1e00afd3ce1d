#pragma once
// The printer connection arms: connect, disconnect and status of a registered printer (and, with
// the HTTP client, the address and camera probes and the LAN scan). The live connections belong
// to the printer controller in the agent state.
#include <boost/asio/awaitable.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace dispatch::printers::printer_connection {

// The family's table: the methods below.
const MethodTable& table();

// {"printer_id", "status"}: retires any earlier connection, registers the new one (reachable or
// not) and saves a given key when asked.
boost::asio::awaitable<server::DispatchResult> connect(const Call& call);
// {"printer_id", "connected": false}, also for a printer that was never connected.
boost::asio::awaitable<server::DispatchResult> disconnect(const Call& call);
// {"printer_id", "status"}; not found for a printer without connection.
server::DispatchResult status(const Call& call);
// PrinterProbeResult / CameraProbeResult: failures are inside the result.
boost::asio::awaitable<server::DispatchResult> probe(const Call& call);
boost::asio::awaitable<server::DispatchResult> probe_camera(const Call& call);
// ScanStatus of a new scan of the local private networks, and of a scan by id.
server::DispatchResult scan_lan(const Call& call);
server::DispatchResult scan_status(const Call& call);

}  // namespace dispatch::printers::printer_connection
