#pragma once
// What one dispatched call knows about its caller. The session hands it to the method router
// with every call; handlers pass it on to whatever needs to tell the slicer interface from an
// assistant client.
#include <optional>
#include <string_view>

namespace server {

// Told by the prefix of the hello `client_id`: "ui-" the slicer interface, "mcp-" an assistant
// (MCP) client, anything else (or none) another client.
enum class ClientKind { Ui, Mcp, Other };

std::string_view to_text(ClientKind kind);

// Byte-exact and case-sensitive.
ClientKind classify_client_id(std::optional<std::string_view> client_id);

struct CallContext {
  ClientKind client_kind = ClientKind::Other;
};

}  // namespace server
