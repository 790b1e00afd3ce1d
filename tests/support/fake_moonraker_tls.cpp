// The fake Moonraker's TLS connections.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_moonraker_stream.hpp"

namespace support::fake_moonraker {

asio::awaitable<void> serve_tls(std::shared_ptr<Impl> self, tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *self->tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serve_stream(self, stream);
}

}  // namespace support::fake_moonraker
