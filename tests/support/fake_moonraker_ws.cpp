// The fake Moonraker's WebSocket endpoint, over plain and TLS connections alike.
#include "support/fake_moonraker_ws.hpp"

#include "base/any_stream.hpp"

namespace support::fake_moonraker {

template asio::awaitable<void> run_ws<websocket::stream<AnyStream&>>(
    std::shared_ptr<Impl>, websocket::stream<AnyStream&>&, bhttp::request<bhttp::empty_body>);

}  // namespace support::fake_moonraker
