#include "server/call_context.hpp"

namespace server {

std::string_view to_text(ClientKind kind) {
  switch (kind) {
    case ClientKind::Ui: return "ui";
    case ClientKind::Mcp: return "mcp";
    case ClientKind::Other: return "other";
  }
  return "other";
}

ClientKind classify_client_id(std::optional<std::string_view> client_id) {
  if (!client_id || client_id->size() < 3) return ClientKind::Other;
  if (client_id->substr(0, 3) == "ui-") return ClientKind::Ui;
  if (client_id->size() == 3) return ClientKind::Other;
  if (client_id->substr(0, 4) == "mcp-") return ClientKind::Mcp;
  return ClientKind::Other;
}

}  // namespace server
