#include "server/server.hpp"

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "server/connection.hpp"
#include "server/origin.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const base::log::Logger kServerLog{"vantrel_revazi_agent::server"};
constexpr auto kAcceptTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> send_plain(beast::tcp_stream& stream, unsigned version, http::status status,
                                 std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, kAcceptTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_http(tcp::socket socket, ServerState state,
                                 std::shared_ptr<std::atomic<int>> waiting_for_hello) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  stream.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(30)) /
      state.time_divisor);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAcceptTuple);
  if (ec) co_return;
  const auto& req = parser.get();
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/rpc") {
    co_await send_plain(stream, req.version(), http::status::not_found, "");
    co_return;
  }
  if (req.method() != http::verb::get) {
    co_await send_plain(stream, req.version(), http::status::method_not_allowed, "");
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await send_plain(stream, req.version(), http::status::bad_request,
                        "expected a WebSocket upgrade");
    co_return;
  }
  // The only access control stays the hello token; this keeps web sites in the user's browser
  // from reaching the session at all.
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) {
    origin = std::string_view(it->value().data(), it->value().size());
  }
  if (!origin_allowed(origin)) {
    co_await send_plain(stream, req.version(), http::status::forbidden, "origin not allowed");
    co_return;
  }
  HelloPlace place = HelloPlace::take(waiting_for_hello);
  if (!place.held()) {
    co_await send_plain(stream, req.version(), http::status::service_unavailable,
                        "too many connections waiting for hello");
    co_return;
  }
  co_await upgrade(std::move(stream), parser.release(), std::move(state), std::move(place));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, base::Runtime& runtime,
                                  ServerState state) {
  auto waiting_for_hello = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    // Each connection lives on a lane of its own choosing: its read, answer and write never hop
    // between threads.
    base::Lane lane = runtime.next_lane();
    auto [ec, socket] = co_await acceptor->async_accept(lane.context(), kAcceptTuple);
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: keep accepting, but don't spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAcceptTuple);
      continue;
    }
    // Replies and notifications are small writes in a row: without this the second waits for
    // the client's delayed acknowledgement of the first (tens of milliseconds).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    base::spawn(lane, serve_http(std::move(socket), state, waiting_for_hello),
                [](std::exception_ptr failure) { log_task_failure("rpc connection", failure); });
  }
}

}  // namespace

Listener start(base::Runtime& runtime, ServerState state) {
  asio::io_context& io = runtime.io();
  auto strand = asio::make_strand(io);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw base::Error("binding the RPC listener on 127.0.0.1",
                      std::make_exception_ptr(boost::system::system_error(ec)));
  }
  std::uint16_t port = acceptor->local_endpoint().port();
  kServerLog.info("agent WS server listening", {{"port", port}});
  base::spawn(strand, accept_loop(acceptor, runtime, std::move(state)),
              [](std::exception_ptr failure) { log_task_failure("rpc listener", failure); });
  Listener listener;
  listener.port = port;
  listener.shutdown = [acceptor] {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  };
  return listener;
}

}  // namespace server
