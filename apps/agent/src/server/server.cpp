#include "server/server.hpp"

#include <chrono>
#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"
#include "base/ulid.hpp"
#include "server/session.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

const base::log::Logger kLog{"vantrel_revazi_agent::server"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Everything of one connection. A connection lives on one lane (a single-threaded io_context),
// so its tasks never run at the same time and need no strand.
struct Connection {
  explicit Connection(websocket::stream<beast::tcp_stream> stream)
      : ws(std::move(stream)), pump_wake(ws.get_executor()), pump_done_wake(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  ConnectionState state;

  // The outbound side: replies and notifications leave in the order they were sent. Whichever
  // task finds no write in flight becomes the writer and drains the queue; the others queue.
  std::deque<std::string> queue;
  bool writing = false;
  bool peer_gone = false;  // a write failed: later sends fail and nothing more is written

  bool pump_stop = false;
  asio::steady_timer pump_wake;
  bool pump_done = false;
  asio::steady_timer pump_done_wake;
};

void log_task_failure(std::string_view task, std::exception_ptr failure) {
  if (failure) kLog.error("task failed", {{"task", task}, {"error", base::chain_text(failure)}});
}

// Sends `text` after everything sent before it; false once the peer is gone. Writing inline on
// the sender's own coroutine (rather than waking a writer task) keeps a reply on the thread that
// read its request.
asio::awaitable<bool> send(Connection& conn, std::string text) {
  if (conn.peer_gone) co_return false;
  conn.queue.push_back(std::move(text));
  if (conn.writing) co_return true;  // the writer in flight takes it
  conn.writing = true;
  while (!conn.queue.empty()) {
    std::string next = std::move(conn.queue.front());
    conn.queue.pop_front();
    conn.ws.text(true);
    auto [ec, n] = co_await conn.ws.async_write(asio::buffer(next), kTuple);
    if (ec) {
      // The peer is gone: what is queued is dropped.
      conn.peer_gone = true;
      conn.queue.clear();
    }
  }
  conn.writing = false;
  co_return !conn.peer_gone;
}

enum class Forward { Nothing, GoOn, Stop };

struct Polled {
  Forward forward = Forward::Nothing;
  std::string notification;  // the text to send, when there is one
};

// One outcome of one channel, the same for all eleven.
template <class T>
Polled poll_event(base::Receiver<T>& receiver, std::string_view method,
                  std::string_view lag_label, Connection& conn) {
  auto outcome = receiver.try_recv();
  switch (outcome.status) {
    case base::RecvStatus::Empty:
      return {Forward::Nothing, {}};
    case base::RecvStatus::Closed:
      return {Forward::Stop, {}};
    case base::RecvStatus::Lagged:
      kLog.warn(fmt::format("{} subscriber lagged by {}", lag_label, outcome.missed),
                {{"session_id", conn.state.session_id}});
      return {Forward::GoOn, {}};
    case base::RecvStatus::Value:
      break;
  }
  // Events before hello are dropped for good, not kept for later.
  if (!conn.state.authenticated.load(std::memory_order_acquire)) return {Forward::GoOn, {}};
  json notification{{"jsonrpc", "2.0"}, {"method", method}, {"params", to_value(*outcome.value)}};
  return {Forward::GoOn, to_wire(notification)};
}

asio::awaitable<void> pump_events(std::shared_ptr<Connection> conn, core::EventReceivers rx) {
  {
    std::weak_ptr<Connection> weak = conn;
    auto executor = conn->ws.get_executor();
    auto waker = [weak, executor] {
      asio::post(executor, [weak] {
        if (auto c = weak.lock()) c->pump_wake.cancel();
      });
    };
    rx.printer_status.set_waker(waker);
    rx.job.set_waker(waker);
    rx.adaptive.set_waker(waker);
    rx.preset.set_waker(waker);
    rx.ai_stream.set_waker(waker);
    rx.suggestion.set_waker(waker);
    rx.identity.set_waker(waker);
    rx.bundle.set_waker(waker);
    rx.slice.set_waker(waker);
    rx.window.set_waker(waker);
    rx.assistant.set_waker(waker);
  }
  std::uint8_t seed_bytes[4];
  base::random_bytes(seed_bytes);
  std::minstd_rand rng(seed_bytes[0] | (seed_bytes[1] << 8) | (seed_bytes[2] << 16) |
                       (static_cast<std::uint32_t>(seed_bytes[3]) << 24));

  auto poll = [&](int i) -> Polled {
    Connection& c = *conn;
    switch (i) {
      case 0: return poll_event(rx.printer_status, "agent.printer.status_event", "status", c);
      case 1: return poll_event(rx.job, "agent.job.event", "job", c);
      case 2: return poll_event(rx.adaptive, "agent.adaptive.event", "adaptive", c);
      case 3: return poll_event(rx.preset, "agent.preset.event", "preset", c);
      case 4: return poll_event(rx.ai_stream, "agent.ai.stream_event", "ai stream", c);
      case 5: return poll_event(rx.suggestion, "agent.suggestion.event", "suggestion", c);
      case 6: return poll_event(rx.identity, "agent.identity.event", "identity", c);
      case 7: return poll_event(rx.bundle, "agent.bundle.event", "bundle", c);
      case 8: return poll_event(rx.slice, "agent.slice.event", "slice", c);
      case 9: return poll_event(rx.window, "agent.window.event", "window", c);
      default: return poll_event(rx.assistant, "agent.assistant.event", "assistant", c);
    }
  };

  bool stop = false;
  while (!stop && !conn->pump_stop) {
    // A random first channel each round, so a busy channel cannot starve the others.
    int start = static_cast<int>(rng() % 11);
    Polled got;
    for (int k = 0; k < 11 && got.forward == Forward::Nothing; ++k) got = poll((start + k) % 11);
    if (got.forward == Forward::Stop) stop = true;
    if (!got.notification.empty() && !co_await send(*conn, std::move(got.notification))) {
      stop = true;
    }
    if (got.forward != Forward::Nothing) continue;
    conn->pump_wake.expires_at(asio::steady_timer::time_point::max());
    co_await conn->pump_wake.async_wait(kTuple);
  }
}

// A read buffer grown by a large message is given back rather than kept for the connection's
// life, and so is what the allocator kept of the burst.
constexpr std::size_t kLargeMessageBytes = 1u << 20;

asio::awaitable<void> handle_socket(std::shared_ptr<Connection> conn, ServerState state) {
  auto executor = conn->ws.get_executor();
  conn->state.session_id = base::new_ulid();
  const std::string session_id = conn->state.session_id;
  kLog.info("agent ws client connected", {{"session_id", session_id}});

  core::EventReceivers receivers = state.agent->events.subscribe();
  asio::co_spawn(executor, pump_events(conn, std::move(receivers)), [conn](std::exception_ptr failure) {
    log_task_failure("event pump", failure);
    conn->pump_done = true;
    conn->pump_done_wake.cancel();
  });

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, bytes] = co_await conn->ws.async_read(buffer, kTuple);
    if (ec) break;  // close frame, end of stream or read error: all end the connection
    const bool large = buffer.capacity() > kLargeMessageBytes;
    if (!conn->ws.got_text()) {
      kLog.debug("ignoring non-text frame", {{"session_id", session_id}});
      buffer.consume(buffer.size());
    } else {
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      json reply = co_await handle_message(state, conn->state, std::move(text));
      if (!co_await send(*conn, to_wire(reply))) break;
    }
    if (large) {
      buffer = beast::flat_buffer();
      base::release_free_heap();
    }
  }

  bool was_ui;
  {
    std::lock_guard lock(conn->state.kind_mutex);
    was_ui = conn->state.kind == ClientKind::Ui;
  }
  if (was_ui && state.agent->ui_connections) state.agent->ui_connections->fetch_sub(1);
  // The pump may be writing what it forwarded last: the connection ends after that write.
  conn->pump_stop = true;
  conn->pump_wake.cancel();
  while (!conn->pump_done) {
    conn->pump_done_wake.expires_at(asio::steady_timer::time_point::max());
    co_await conn->pump_done_wake.async_wait(kTuple);
  }
  kLog.warn("agent ws client disconnected", {{"session_id", session_id}});
}

asio::awaitable<void> send_plain(beast::tcp_stream& stream, unsigned version, http::status status,
                                 std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, kTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_http(tcp::socket socket, ServerState state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  stream.expires_after(std::chrono::seconds(30));
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (ec) co_return;
  auto& req = parser.get();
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
  stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxMessageBytes);
  auto [accept_ec] = co_await ws.async_accept(req, kTuple);
  if (accept_ec) co_return;  // the upgrade did not complete: nothing to log
  co_await handle_socket(std::make_shared<Connection>(std::move(ws)), std::move(state));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, base::Runtime& runtime,
                                  ServerState state) {
  for (;;) {
    // Each connection lives on a lane of its own choosing: its read, answer and write never hop
    // between threads.
    auto [ec, socket] = co_await acceptor->async_accept(runtime.next_lane(), kTuple);
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: keep accepting, but don't spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_http(std::move(socket), state),
                   [](std::exception_ptr failure) { log_task_failure("rpc connection", failure); });
  }
}

}  // namespace

Listener start(base::Runtime& runtime, ServerState state) {
  asio::io_context& io = runtime.io();
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io));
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
  kLog.info("agent WS server listening", {{"port", port}});
  asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, runtime, std::move(state)),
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
