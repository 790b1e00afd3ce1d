// The fake Moonraker's plain (unencrypted) connections.
#include <boost/beast/core/tcp_stream.hpp>

#include "base/any_stream.hpp"
#include "support/fake_moonraker_impl.hpp"

namespace support::fake_moonraker {

// The stream lives in this coroutine's frame and serve_any only borrows it, so the call is awaited
// here rather than spawned.
asio::awaitable<void> serve_plain(std::shared_ptr<FakeMoonraker::Impl> self, tcp::socket socket) {
  AnyStream stream(
      std::make_unique<base::InnerStream<boost::beast::tcp_stream>>(std::move(socket)));
  co_await serve_any(self, stream);
}

}  // namespace support::fake_moonraker
