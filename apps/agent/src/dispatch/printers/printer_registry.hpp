#pragma once
// The printer registry arms: the printers the user registered (table `printers`), their saved
// API keys and camera addresses. Each arm holds the database lock only around its store calls.
// Adding never connects a printer; the client connects it itself.
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::printers::printer_registry {

// The rows of the method registry served here.
std::span<const MethodInfo> methods();
// The method's arm; a name of none of them is not found.
server::DispatchResult dispatch(core::AgentState& state, const std::string& method,
                                nlohmann::json params);

// {"printers": [printer record, ...]} in the order the printers were added.
server::DispatchResult list(core::AgentState& state, const nlohmann::json& params);
// The row as stored; a known address is renamed in place and keeps its id.
server::DispatchResult add(core::AgentState& state, nlohmann::json params);
// The row after the change. All given fields change together or not at all.
server::DispatchResult update(core::AgentState& state, nlohmann::json params);
// {"removed": true}; the saved API key goes with the printer.
server::DispatchResult remove(core::AgentState& state, nlohmann::json params);
// {"printer_id", "api_key_cleared": true} once no key is saved for the printer.
server::DispatchResult forget_api_key(core::AgentState& state, nlohmann::json params);
// {"printer_id", "camera_url"}; an absent or empty URL clears it.
server::DispatchResult set_camera_url(core::AgentState& state, nlohmann::json params);
// The row registered at the cloud printer's VPN address (inserted when missing, name kept when
// found), with its kind set to the given one or "vantrel". A blank address is refused.
server::DispatchResult ensure_from_cloud(core::AgentState& state, nlohmann::json params);
// {"printer_id", "url", "transport": "fmp4-mse"}: where the camera stream is; opens nothing.
server::DispatchResult camera_subscribe(core::AgentState& state, nlohmann::json params);

}  // namespace dispatch::printers::printer_registry
