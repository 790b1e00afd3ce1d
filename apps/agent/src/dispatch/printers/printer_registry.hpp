#pragma once
// The printer registry arms: the printers the user registered (table `printers`), their saved
// API keys and camera addresses. Each arm holds the database lock only around its store calls.
// Adding never connects a printer; the client connects it itself.
#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace dispatch::printers::printer_registry {

// The family's table: the methods below.
const MethodTable& table();

// {"printers": [printer record, ...]} in the order the printers were added.
server::DispatchResult list(const Call& call);
// The row as stored; a known address is renamed in place and keeps its id.
server::DispatchResult add(const Call& call);
// The row after the change. All given fields change together or not at all.
server::DispatchResult update(const Call& call);
// {"removed": true}; the saved API key goes with the printer.
server::DispatchResult remove(const Call& call);
// {"printer_id", "api_key_cleared": true} once no key is saved for the printer.
server::DispatchResult forget_api_key(const Call& call);
// {"printer_id", "camera_url"}; an absent or empty URL clears it.
server::DispatchResult set_camera_url(const Call& call);
// The row registered at the cloud printer's VPN address (inserted when missing, name kept when
// found), with its kind set to the given one or "vantrel". A blank address is refused.
server::DispatchResult ensure_from_cloud(const Call& call);
// {"printer_id", "url", "transport": "fmp4-mse"}: where the camera stream is; opens nothing.
server::DispatchResult camera_subscribe(const Call& call);

}  // namespace dispatch::printers::printer_registry
