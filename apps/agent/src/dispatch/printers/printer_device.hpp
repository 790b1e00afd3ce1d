#pragma once
// The printer device-state arms: the passport (limits the printer reports, cached per
// connection), the hotend write of the maker's printers, and the filament system.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::printers::printer_device {

// The rows of the method registry served here.
std::span<const MethodInfo> methods();
// The method's arm; a name of none of them is not found.
boost::asio::awaitable<server::DispatchResult> dispatch(std::shared_ptr<core::AgentState> state,
                                                        std::string method, nlohmann::json params);

boost::asio::awaitable<server::DispatchResult> passport(std::shared_ptr<core::AgentState> state,
                                                        nlohmann::json params);
boost::asio::awaitable<server::DispatchResult> set_tool_hotend(
    std::shared_ptr<core::AgentState> state, nlohmann::json params);
boost::asio::awaitable<server::DispatchResult> filament_system(
    std::shared_ptr<core::AgentState> state, nlohmann::json params);

// "t" and one or two digits, no leading zero in two: t0..t99.
bool is_tool_name(std::string_view key);

}  // namespace dispatch::printers::printer_device
