#pragma once
// The loopback listener: HTTP on 127.0.0.1 with one route, GET /rpc, upgraded to a WebSocket.
// Each connection is one session on one of the runtime's lanes (one thread): the socket's only
// owner, with a reader, a serving loop (one request at a time) and the event pump over the event
// channels. They send through one write queue with one write in flight, so replies and
// notifications leave whole and in the order they were sent. The listener ends a connection only
// through its session's own stream, never by the socket's number.
#include <chrono>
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

// Until its hello a connection is anyone's on the machine, and it holds a descriptor and a little
// memory: the connections that have not yet said hello (from their accept, through the upgrade
// request and the WebSocket handshake) share this many places. Every connection is accepted at
// once; beyond the count the agent ends the longest-waiting of those that have had their chance
// (below). No one is turned away, and no number of silent connections keeps a window out.
inline constexpr int kMaxBeforeHello = 32;
// What each of them may take: the upgrade is complete this long after the accept, and hello has
// succeeded this long after the upgrade, or the agent ends the connection.
inline constexpr std::chrono::seconds kUpgradeDeadline{5};
inline constexpr std::chrono::seconds kHelloDeadline{5};
// How long a connection keeps its place against newer ones. A client sends its upgrade request
// with its connect and its hello on the handshake's answer, each within milliseconds, so each
// step renews a short chance: from the accept, from the upgrade request read, and from the
// agent's 101 answer. Without it a flood of reconnects would take every place before a real
// client's next message arrived; a long one lets silent upgrades hold the door.
inline constexpr std::chrono::milliseconds kFirstChance{100};
inline constexpr std::chrono::milliseconds kHandshakeChance{250};
inline constexpr std::chrono::milliseconds kHelloChance{250};

// How far a connection's replies and notifications may wait unsent (the client reads too slowly or
// not at all): past this, no further request of it is read or served and its event receivers are
// left to lag, so that their channels drop the oldest events for it alone, with the lag warning.
// A reply is never dropped; a single one larger than this is still sent whole.
inline constexpr std::size_t kMaxUnsentBytes = 4u * 1024u * 1024u;

struct Listener {
  std::uint16_t port = 0;
  // Stops accepting new connections and ends every open one (idempotent): each stops reading and
  // ends as a client's leaving would end it, its calls dropped or run to their end by their kind.
  std::function<void()> shutdown;
  // After shutdown: waits (at most `limit`) until no task of any connection holds the agent
  // state any more; whether none does.
  std::function<bool(std::chrono::milliseconds limit)> wait_ended;
};

// Binds 127.0.0.1 on a port the OS picks, logs "agent WS server listening" and serves each
// connection on one of the runtime's lanes. An upgrade whose Origin a web page can send is
// answered 403 (server/origin.hpp). Throws base::Error when the listener cannot be bound.
Listener start(base::Runtime& runtime, ServerState state);

}  // namespace server
