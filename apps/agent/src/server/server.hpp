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

// Until its hello succeeds a connection is anyone's on the machine, so it is held to what a hello
// can need: the 64-character token, a client id and the JSON-RPC envelope fit many times over.
// A larger message ends the connection (close code 1009) before its body is read.
inline constexpr std::size_t kHelloMessageBytes = 8u * 1024u;

// How many upgraded connections may wait for their hello at once. A real client says hello as
// its first message, so a handful is plenty; the next upgrade is answered 503 until one of them
// has said hello or gone.
inline constexpr int kMaxWaitingForHello = 16;

struct Listener {
  std::uint16_t port = 0;
  // Stops accepting new connections (idempotent). Open WebSocket connections stay open until
  // their clients leave or the runtime ends.
  std::function<void()> shutdown;
};

// Binds 127.0.0.1 on a port the OS picks, logs "agent WS server listening" and serves each
// connection on one of the runtime's lanes. An upgrade whose Origin is a web site is answered
// 403 (server/origin.hpp). Throws base::Error when the listener cannot be bound.
Listener start(base::Runtime& runtime, ServerState state);

}  // namespace server
