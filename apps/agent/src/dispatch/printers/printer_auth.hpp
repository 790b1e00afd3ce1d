#pragma once
// How the printer handlers authenticate to a registered printer. A LAN printer gets its saved
// API key (or nothing); a printer reached over the maker's VPN (kind "vantrel", or an address in
// 100.64.0.0/10) gets the signed-in user's bearer token, asked from the token provider each time
// it is needed. Saved keys live sealed in the keystore; the row keeps only the reference.
#include <expected>
#include <optional>
#include <string>

#include "core/printers_db.hpp"
#include "printer/auth.hpp"
#include "server/rpc_error.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::printers {

// The text of the refusal when a VPN printer is used without identity.
inline constexpr const char* kNoIdentityText =
    "Vantrel printer needs Authentik identity, but the agent has none configured";

// The saved key of the row; nothing when none is saved or it cannot be read (logged).
std::optional<std::string> load_printer_api_key(core::AgentState& state,
                                                const printers_db::PrinterRow& row);

struct PrinterAccess {
  std::string base_url;  // the address handed to the adapter
  printer::PrinterAuth auth;
  bool is_vpn = false;
};

// Address and auth for one-off requests; a VPN printer without identity is refused.
std::expected<PrinterAccess, server::RpcError> printer_http_access(
    core::AgentState& state, const printers_db::PrinterRow& row);

}  // namespace dispatch::printers
