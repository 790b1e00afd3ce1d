#pragma once
// The printer device-state arms: the passport (limits the printer reports, cached per
// connection), the hotend write of the maker's printers, and the filament system.
#include <boost/asio/awaitable.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace dispatch::printers::printer_device {

// The family's table: the methods below.
const MethodTable& table();

boost::asio::awaitable<server::DispatchResult> passport(const Call& call);
boost::asio::awaitable<server::DispatchResult> set_tool_hotend(const Call& call);
boost::asio::awaitable<server::DispatchResult> filament_system(const Call& call);

// "t" and one or two digits, no leading zero in two: t0..t99.
bool is_tool_name(std::string_view key);

}  // namespace dispatch::printers::printer_device
