#pragma once
// The kind of client a call comes from, told by the prefix of its hello `client_id`: "ui-" the
// slicer interface, "mcp-" an assistant (MCP) client, anything else (or none) another client.
// The session tells it, handlers hold an assistant to what it may do, and the change log of the
// presets records it; it sits here, below both the server and the profile rooms, so that each
// names the one kind.
#include <cstdint>
#include <string_view>

namespace core {

enum class ClientKind : std::uint8_t { Ui, Mcp, Other };

// "ui", "mcp" or "other".
std::string_view to_text(ClientKind kind);

}  // namespace core
