#pragma once
// The stream under a session's WebSocket, opened on its own concrete type (TCP, or TLS over TCP)
// in moonraker_session_connect.cpp and then used through base::AnyStream, so that the WebSocket
// session (moonraker_session_ws.cpp) is compiled once for both. Private to
// printer/moonraker_session*.cpp.
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/any_stream.hpp"
#include "printer/moonraker_session_task.hpp"

namespace printer::moonraker::session {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct SessionStream {
  std::unique_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<base::AnyStream::Inner> stream;
};

// Resolves and connects to the target and, for wss, shakes hands with the server name set and
// the certificate checked. An empty text on success, the failure's description otherwise. `out`
// holds the stream from before the first wait, since `task.abort_open` closes its socket.
asio::awaitable<std::string> connect_stream(Task& task, const WsTarget& target, SessionStream& out);

}  // namespace printer::moonraker::session
