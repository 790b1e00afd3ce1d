// The fake Moonraker's HTTP side, over plain and TLS connections alike.
#include "base/any_stream.hpp"
#include "support/fake_moonraker_stream.hpp"

namespace support::fake_moonraker {

asio::awaitable<void> serve_any(std::shared_ptr<Impl> self, AnyStream& stream) {
  co_await serve_stream(self, stream);
}

}  // namespace support::fake_moonraker
