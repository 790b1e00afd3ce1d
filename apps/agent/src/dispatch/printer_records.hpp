#pragma once
// The interface's view of registered printers and the small address rules the printer handlers
// share: the printer record of agent.printer.list, lookups by id, and how a printer reached over
// the maker's VPN is told from a LAN printer and addressed.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/printers_db.hpp"
#include "server/rpc_error.hpp"

namespace core {
struct AgentState;
}

namespace dispatch {

// The kind of a printer added without one.
std::string_view default_printer_kind();

// One entry of agent.printer.list: the row joined with the controller's view. `status` is the
// printer's current status event as JSON, or null when the controller has none.
nlohmann::json printer_record(printers_db::PrinterRow row, bool connected, nlohmann::json status);

// The row whose id equals `printer_id` byte for byte: NotFound with the id when there is none. A
// database that cannot be read throws its failure, which the session answers as Internal.
std::expected<printers_db::PrinterRow, server::RpcError> printer_row(core::AgentState& state,
                                                                     std::string_view printer_id);

// The printer's display name: NotFound with the id when no row has it; a failing read throws, as
// printer_row does.
std::expected<std::string, server::RpcError> printer_name(core::AgentState& state,
                                                          std::string_view printer_id);

// Kind "vantrel", or an address whose host is an IPv4 address in 100.64.0.0/10 (the range the
// maker's VPN hands its printers), with or without a scheme and port.
bool is_vpn_printer(std::string_view kind, std::string_view address);

// The address handed to the printer connection: VPN printers answer on port 7200, so a VPN
// address without a port gets it and one typed with the Moonraker port 7125 is moved to it.
std::string printer_base_url(std::string_view kind, std::string_view address);

}  // namespace dispatch
