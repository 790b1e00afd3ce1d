#pragma once
// The loopback listener: HTTP on 127.0.0.1 with one route, GET /rpc, upgraded to a WebSocket.
// Each connection runs three tasks on its own strand: the connection task (one request at a
// time), the writer (an unbounded queue of texts, so replies and notifications leave in queue
// order) and the event pump over the eleven channels.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "server/server_state.hpp"

namespace base {
class Runtime;
}

namespace server {

// The largest WebSocket message accepted from a client: room for the 8 MiB chat payloads and the
// base64 images that some methods carry. A larger message ends the connection.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024u * 1024u;

struct Listener {
  std::uint16_t port = 0;
  // Stops accepting new connections (idempotent). Open WebSocket connections stay open until
  // their clients leave or the runtime ends.
  std::function<void()> shutdown;
};

// Binds 127.0.0.1 on a port the OS picks, logs "agent WS server listening" and serves on the
// runtime's io threads. Throws base::Error when the listener cannot be bound.
Listener start(base::Runtime& runtime, ServerState state);

}  // namespace server
