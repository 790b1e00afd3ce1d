#pragma once
// The TLS WebSocket stream type of a session. Private to printer/moonraker_session_tls*.cpp.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "printer/moonraker_session_ws.hpp"

namespace printer::moonraker::session {

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Instantiated in moonraker_session_tls_open.cpp.
extern template asio::awaitable<std::string> open_stream<TlsWs>(Task&, TlsWs&, const WsTarget&,
                                                                const AuthHeader&);

}  // namespace printer::moonraker::session
