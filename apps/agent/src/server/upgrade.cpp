#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "server/connection.hpp"
#include "server/server.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

websocket::stream_base::timeout rpc_timeouts() {
  auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  return limits;
}

asio::awaitable<void> upgrade(beast::tcp_stream stream,
                              beast::http::request<beast::http::string_body> request,
                              ServerState state, HelloPlace place) {
  stream.expires_never();
  WebSocket ws(std::move(stream));
  auto limits = rpc_timeouts();
  auto scaled = [&](auto d) {
    return d == websocket::stream_base::none() ? d : d / state.time_divisor;
  };
  limits.handshake_timeout = scaled(limits.handshake_timeout);
  limits.idle_timeout = scaled(limits.idle_timeout);
  ws.set_option(limits);
  // The connection raises it to kMaxMessageBytes once its hello has succeeded.
  ws.read_message_max(kHelloMessageBytes);
  auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the upgrade did not complete: nothing to log
  co_await serve_websocket(std::move(ws), std::move(state), std::move(place));
}

HelloPlace HelloPlace::take(const std::shared_ptr<std::atomic<int>>& waiting) {
  HelloPlace place;
  if (waiting->fetch_add(1, std::memory_order_acq_rel) >= kMaxWaitingForHello) {
    waiting->fetch_sub(1, std::memory_order_acq_rel);
    return place;
  }
  place.waiting_ = waiting;
  return place;
}

HelloPlace& HelloPlace::operator=(HelloPlace&& other) noexcept {
  if (this != &other) {
    release();
    waiting_ = std::move(other.waiting_);
  }
  return *this;
}

void HelloPlace::release() {
  if (!waiting_) return;
  waiting_->fetch_sub(1, std::memory_order_acq_rel);
  waiting_.reset();
}

}  // namespace server
