// The fake Moonraker's plain (unencrypted) connections.
#include "support/fake_moonraker_stream.hpp"

namespace support::fake_moonraker {

asio::awaitable<void> serve_plain(std::shared_ptr<Impl> self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_stream(self, stream);
}

}  // namespace support::fake_moonraker
