/*
 * Turns an HTTP upgrade request into a WebSocket session: sets the time and size limits, answers
 * the handshake and hands the stream on to serve_websocket.
 */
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
  // With no idle limit and no pings, the stream's timer does not cut off a client that stays
  // silent.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  return limits;
}

asio::awaitable<void> upgrade(beast::tcp_stream stream,
                              beast::http::request<beast::http::string_body> request,
                              ServerState state, DoorPlace place, std::shared_ptr<Link> link) {
  // The WebSocket layer runs its own timers, and the TCP stream's must be off or the two would
  // interfere.
  stream.expires_never();
  WebSocket ws(std::move(stream));
  StreamOwner owner(link, [&ws] {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
  auto limits = rpc_timeouts();
  auto scaled = [&](auto d) {
    // none() is the largest duration there is; dividing it would turn "no limit" into a real one.
    return d == websocket::stream_base::none() ? d : d / state.time_divisor;
  };
  limits.handshake_timeout = scaled(limits.handshake_timeout);
  limits.idle_timeout = scaled(limits.idle_timeout);
  ws.set_option(limits);
  // The connection raises it to kMaxMessageBytes once its hello has succeeded.
  ws.read_message_max(kHelloMessageBytes);
  auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return;  // the upgrade did not complete: nothing to log
  }
  place.upgraded();
  co_await serve_websocket(std::move(ws), std::move(state), std::move(place), std::move(link));
}

}  // namespace server
