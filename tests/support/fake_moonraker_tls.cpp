// The fake Moonraker's TLS connections.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/any_stream.hpp"
#include "support/fake_moonraker_impl.hpp"

namespace support::fake_moonraker {

// The TLS context is borrowed from self, which this coroutine holds until the connection ends.
asio::awaitable<void> serve_tls(std::shared_ptr<FakeMoonraker::Impl> self, tcp::socket socket) {
  namespace beast = boost::beast;
  auto inner = std::make_unique<base::InnerStream<beast::ssl_stream<beast::tcp_stream>>>(
      beast::tcp_stream(std::move(socket)), *self->tls);
  auto [ec] = co_await inner->stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  // Wrapped only after the handshake, so serve_any reads decrypted requests; the wrapper stays in
  // this frame because serve_any takes it by reference.
  AnyStream stream(std::move(inner));
  co_await serve_any(self, stream);
}

}  // namespace support::fake_moonraker
