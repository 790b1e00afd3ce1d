/*
 * Sorts callers by the prefix of their client id; a missing or unmatched id gives Other.
 */
#include "server/call_context.hpp"

namespace server {

core::ClientKind classify_client_id(std::optional<std::string_view> client_id) {
  using core::ClientKind;
  if (!client_id || client_id->size() < 3) return ClientKind::Other;
  if (client_id->substr(0, 3) == "ui-") return ClientKind::Ui;
  // A bare "ui-" has already matched above; "mcp-" needs a fourth character.
  if (client_id->size() == 3) return ClientKind::Other;
  if (client_id->substr(0, 4) == "mcp-") return ClientKind::Mcp;
  return ClientKind::Other;
}

}  // namespace server
