#pragma once
// The loopback listener: HTTP on 127.0.0.1 with one route, GET /rpc, upgraded to a WebSocket.
// Each connection lives on one of the runtime's lanes (one thread) and runs two tasks: the
// connection task (one request at a time) and the event pump over the eleven channels. Both send
// through one outbound queue with one write in flight, so replies and notifications leave whole
// and in the order they were sent.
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

// Binds 127.0.0.1 on a port the OS picks, logs "agent WS server listening" and serves each
// connection on one of the runtime's lanes. Throws base::Error when the listener cannot be bound.
Listener start(base::Runtime& runtime, ServerState state);

}  // namespace server
