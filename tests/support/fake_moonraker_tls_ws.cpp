// The fake Moonraker's WebSocket endpoint over TLS connections.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_moonraker_ws.hpp"

namespace support::fake_moonraker {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template asio::awaitable<void> run_ws<websocket::stream<TlsStream&>>(
    std::shared_ptr<Impl>, websocket::stream<TlsStream&>&, bhttp::request<bhttp::empty_body>);

}  // namespace support::fake_moonraker
