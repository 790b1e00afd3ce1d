#include "dispatch/printers/printer_auth.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/db.hpp"
#include "core/keystore.hpp"
#include "dispatch/printer_records.hpp"
#include "dispatch/result_mapping.hpp"
#include "printer/controller.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printers {

std::optional<std::string> load_printer_api_key(core::AgentState& state,
                                                const printers_db::PrinterRow& row) {
  if (!row.api_key_keystore_ref) return std::nullopt;
  std::optional<keystore::Bytes> bytes;
  try {
    bytes = keystore::get(*state.keystore, *row.api_key_keystore_ref);
  } catch (const std::exception& e) {
    base::log::warn("keystore decrypt failed",
                    {{"e", base::chain_text(e)}, {"key_ref", *row.api_key_keystore_ref}});
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) {
    base::log::warn("stored api_key is not utf-8", {{"e", "invalid utf-8 sequence"}});
    return std::nullopt;
  }
  return text;
}

std::expected<PrinterAccess, server::RpcError> printer_http_access(
    core::AgentState& state, const printers_db::PrinterRow& row) {
  PrinterAccess access;
  access.is_vpn = is_vpn_printer(row.kind, row.address);
  access.base_url = printer_base_url(row.kind, row.address);
  if (access.is_vpn) {
    auto provider = state.printer_controller->token_provider();
    if (!provider) return std::unexpected(server::RpcError::internal(kNoIdentityText));
    access.auth = printer::AuthBearer{provider};
  } else if (auto key = load_printer_api_key(state, row)) {
    access.auth = printer::AuthApiKey{std::move(*key)};
  } else {
    access.auth = printer::AuthNone{};
  }
  return access;
}

}  // namespace dispatch::printers
