#include "server/connection.hpp"

#include <deque>
#include <initializer_list>
#include <list>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/ulid.hpp"
#include "server/server.hpp"
#include "server/session.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

const base::log::Logger kLog{"vantrel_revazi_agent::server"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Everything of one connection. A connection lives on one lane (a single-threaded io_context),
// so its tasks never run at the same time and need no strand.
struct Connection {
  explicit Connection(websocket::stream<beast::tcp_stream> stream)
      : ws(std::move(stream)),
        read_wake(ws.get_executor()),
        pump_wake(ws.get_executor()),
        pump_done_wake(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  ConnectionState state;

  // The next message is read while the current one is served, so that a peer closing the
  // connection is seen at once; it is still served only after the current reply is queued.
  beast::flat_buffer buffer;
  bool reading = false;
  beast::error_code read_error;
  asio::steady_timer read_wake;

  // The calls that still run, each with the signal that drops it. The connection's end drops
  // them all: what they still own is released, and what they already did stays done.
  std::list<asio::cancellation_signal> calls;
  bool ended = false;

  // The outbound side: replies and notifications leave in the order they were sent. Whichever
  // task finds no write in flight becomes the writer and drains the queue; the others queue.
  std::deque<std::string> queue;
  bool writing = false;
  bool peer_gone = false;  // a write failed: later sends fail and nothing more is written

  // The connection's receivers of the event channels: the pump forwards from them, and a call's
  // reply waits until what they already hold has been sent.
  std::unique_ptr<core::EventReceivers> rx;
  bool pump_stop = false;
  asio::steady_timer pump_wake;
  bool pump_done = false;
  asio::steady_timer pump_done_wake;
};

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

Polled poll_channel(Connection& c, core::EventReceivers& rx, int i) {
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
}

// What the channels already hold when a call ends goes out before its reply: the deltas of a
// stream and the identity change a call made reach the client first. Bounded, so a busy channel
// cannot hold a reply back for long.
asio::awaitable<bool> flush_events(Connection& conn) {
  constexpr int kMaxRounds = 4096;
  if (!conn.rx) co_return true;
  for (int round = 0; round < kMaxRounds; ++round) {
    bool more = false;
    for (int i = 0; i < 11; ++i) {
      Polled got = poll_channel(conn, *conn.rx, i);
      if (got.forward == Forward::GoOn) more = true;
      if (!got.notification.empty() && !co_await send(conn, std::move(got.notification))) {
        co_return false;
      }
    }
    if (!more) break;
  }
  co_return true;
}

asio::awaitable<void> pump_events(std::shared_ptr<Connection> conn, core::EventReceivers& rx) {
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

  auto poll = [&](int i) -> Polled { return poll_channel(*conn, rx, i); };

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

// Drops every call that still runs; a call started later is dropped as it starts.
void end_calls(Connection& conn) {
  conn.ended = true;
  for (auto& signal : conn.calls) signal.emit(asio::cancellation_type::terminal);
}

// Whether `text` is a call of one of `methods`.
bool calls_one_of(std::string_view text, std::initializer_list<std::string_view> methods) {
  bool mentioned = false;
  for (auto m : methods) mentioned = mentioned || text.find(m) != std::string_view::npos;
  if (!mentioned) return false;
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return false;
  auto method = parsed.find("method");
  if (method == parsed.end() || !method->is_string()) return false;
  for (auto m : methods) {
    if (method->get_ref<const std::string&>() == m) return true;
  }
  return false;
}

// Calls that wait on someone outside the agent for as long as that one likes (a person at the
// window, the AI service's stream) are dropped when their connection ends. Every other call is
// bounded by limits of its own and runs to its end (its reply then goes nowhere): dropped midway,
// it could leave half done what it was doing.
bool dropped_with_connection(std::string_view text) {
  return calls_one_of(text, {"agent.print.request_confirm", "agent.window.new_project",
                             "agent.ai.geometrySuggest", "agent.ai.geometryChat"});
}

// Serves one message; a call dropped with its connection runs under a signal of the connection
// and answers nothing when the connection ended first.
asio::awaitable<std::optional<WireReply>> run_call(std::shared_ptr<Connection> conn,
                                                   ServerState state, std::string text) {
  if (!dropped_with_connection(text)) {
    WireReply reply = co_await handle_message_wire(state, conn->state, std::move(text));
    co_return reply;
  }
  if (conn->ended) co_return std::nullopt;
  auto signal = conn->calls.emplace(conn->calls.end());
  std::optional<WireReply> reply;
  try {
    reply = co_await asio::co_spawn(
        conn->ws.get_executor(), handle_message_wire(state, conn->state, std::move(text)),
        asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  } catch (...) {
    conn->calls.erase(signal);
    if (!conn->ended) throw;
    co_return std::nullopt;
  }
  conn->calls.erase(signal);
  if (conn->ended) co_return std::nullopt;
  co_return reply;
}

asio::awaitable<void> read_message(std::shared_ptr<Connection> conn) {
  auto [ec, bytes] = co_await conn->ws.async_read(conn->buffer, kTuple);
  conn->read_error = ec;
  conn->reading = false;
  // Close frame, end of stream or read error: all end the connection and its calls.
  if (ec) end_calls(*conn);
  conn->read_wake.cancel();
}

void start_read(const std::shared_ptr<Connection>& conn) {
  conn->reading = true;
  asio::co_spawn(conn->ws.get_executor(), read_message(conn),
                 [](std::exception_ptr failure) { log_task_failure("connection read", failure); });
}

asio::awaitable<void> wait_read(Connection& conn) {
  while (conn.reading) {
    conn.read_wake.expires_at(asio::steady_timer::time_point::max());
    co_await conn.read_wake.async_wait(kTuple);
  }
}

// Calls that wait for a person at the window (for minutes) run beside the read loop: held in
// it, they would hold back the same connection's other calls, the window's own answer among them.
bool waits_for_person(std::string_view text) {
  return calls_one_of(text, {"agent.print.request_confirm", "agent.window.new_project"});
}

asio::awaitable<void> handle_apart(std::shared_ptr<Connection> conn, ServerState state,
                                   std::string text) {
  std::optional<WireReply> reply = co_await run_call(conn, std::move(state), std::move(text));
  if (!reply) co_return;
  if (!co_await flush_events(*conn)) co_return;
  co_await send(*conn, std::move(reply->text));
}

// A read buffer grown by a large message is given back rather than kept for the connection's
// life, and so is what the allocator kept of the burst.
constexpr std::size_t kLargeMessageBytes = 1u << 20;

asio::awaitable<void> handle_socket(std::shared_ptr<Connection> conn, ServerState state) {
  auto executor = conn->ws.get_executor();
  conn->state.session_id = base::new_ulid();
  const std::string session_id = conn->state.session_id;
  kLog.info("agent ws client connected", {{"session_id", session_id}});

  conn->rx = std::make_unique<core::EventReceivers>(state.agent->events.subscribe());
  asio::co_spawn(executor, pump_events(conn, *conn->rx), [conn](std::exception_ptr failure) {
    log_task_failure("event pump", failure);
    conn->pump_done = true;
    conn->pump_done_wake.cancel();
  });

  start_read(conn);
  for (;;) {
    co_await wait_read(*conn);
    if (conn->read_error) break;
    beast::flat_buffer& buffer = conn->buffer;
    const bool large = buffer.capacity() > kLargeMessageBytes;
    const bool text_frame = conn->ws.got_text();
    std::string text;
    if (text_frame) text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (large) {
      buffer = beast::flat_buffer();
      base::release_free_heap();
    }
    start_read(conn);
    if (!text_frame) {
      kLog.debug("ignoring non-text frame", {{"session_id", session_id}});
    } else if (waits_for_person(text)) {
      asio::co_spawn(executor, handle_apart(conn, state, std::move(text)),
                     [](std::exception_ptr failure) { log_task_failure("waiting call", failure); });
    } else {
      std::optional<WireReply> reply = co_await run_call(conn, state, std::move(text));
      if (!reply) break;
      if (!co_await flush_events(*conn)) break;
      if (!co_await send(*conn, std::move(reply->text))) break;
    }
  }
  end_calls(*conn);
  if (conn->reading) {
    // The peer stopped taking replies while a read was still waiting: that read ends here.
    beast::error_code ignored;
    beast::get_lowest_layer(conn->ws).socket().close(ignored);
    co_await wait_read(*conn);
  }

  bool was_ui;
  {
    std::lock_guard lock(conn->state.kind_mutex);
    was_ui = conn->state.kind == ClientKind::Ui;
  }
  if (was_ui && state.agent->window_requests) state.agent->window_requests->count_out();
  // The pump may be writing what it forwarded last: the connection ends after that write.
  conn->pump_stop = true;
  conn->pump_wake.cancel();
  while (!conn->pump_done) {
    conn->pump_done_wake.expires_at(asio::steady_timer::time_point::max());
    co_await conn->pump_done_wake.async_wait(kTuple);
  }
  kLog.warn("agent ws client disconnected", {{"session_id", session_id}});
}

}  // namespace

void log_task_failure(std::string_view task, std::exception_ptr failure,
                      std::source_location where) {
  if (!failure) return;
  if (!base::panic::is_agent_error(failure)) {
    base::panic::report(failure, where);
    return;
  }
  kLog.error("task failed", {{"task", task}, {"error", base::chain_text(failure)}});
}

asio::awaitable<void> serve_websocket(WebSocket ws, ServerState state) {
  co_await handle_socket(std::make_shared<Connection>(std::move(ws)), std::move(state));
}

}  // namespace server
