// The fake Moonraker's WebSocket endpoint over plain connections.
#include "support/fake_moonraker_ws.hpp"

namespace support::fake_moonraker {

template asio::awaitable<void> run_ws<websocket::stream<beast::tcp_stream&>>(
    std::shared_ptr<Impl>, websocket::stream<beast::tcp_stream&>&,
    bhttp::request<bhttp::empty_body>);

}  // namespace support::fake_moonraker
