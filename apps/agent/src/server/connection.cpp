#include "server/connection.hpp"

#include <array>
#include <deque>
#include <initializer_list>
#include <list>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/spawn.hpp"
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

// One /rpc session: the socket's one owner and everything of the connection. It lives on one lane
// (a single-threaded io_context), so its three tasks (the serving loop, the reader and the event
// pump) never run at the same time and need no strand. Each task waits on a wake of its own.
struct Connection {
  Connection(websocket::stream<beast::tcp_stream> stream, DoorPlace place,
             std::shared_ptr<Link> link)
      : ws(std::move(stream)),
        owner(std::move(link),
              [this] {
                ended_by_agent = true;
                close_socket();
              }),
        hello_place(std::move(place)),
        loop_wake(ws.get_executor()),
        reader_wake(ws.get_executor()),
        pump_wake(ws.get_executor()) {}

  // Ends every read and write in flight; the tasks then see the end as a client's leaving.
  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  websocket::stream<beast::tcp_stream> ws;
  StreamOwner owner;  // the listener ends the connection through `ws`
  ConnectionState state;
  DoorPlace hello_place;  // given back at the first good hello

  // Inbound. The socket is read for the whole life of the connection, also while a call is
  // served, so that a peer closing it is seen at once and its pings are answered: Beast answers
  // a ping only while a read is in flight. What arrives meanwhile waits here, and is served in
  // order, each message after the reply to the one before is queued.
  struct Message {
    bool text = false;
    std::string data;
  };
  beast::flat_buffer buffer;
  std::deque<Message> inbox;
  std::size_t inbox_bytes = 0;
  bool serving = false;     // the loop holds a message it has not answered yet
  bool read_ended = false;  // close frame, end of stream or read error

  // Outbound, the write queue: replies and notifications leave whole and in the order they were
  // sent. Whichever task finds no write in flight becomes the writer and drains the queue.
  std::deque<std::string> queue;
  bool writing = false;
  bool peer_gone = false;  // a write failed: later sends fail and nothing more is written
  // The bytes queued or being written; past kMaxUnsentBytes the connection is behind.
  std::size_t unsent = 0;
  bool told_behind = false;

  // The calls that still run and end with the connection, each with the signal that drops it.
  std::list<asio::cancellation_signal> calls;

  // The connection's receivers of the event channels: the pump forwards from them, and a call's
  // reply waits until what they already hold has been sent.
  std::unique_ptr<core::EventReceivers> rx;

  // Set once, by end(): the calls are dropped and the reader and the pump stop.
  bool ending = false;
  // The listener ended the connection (the door, or the agent's stop): no new work is taken, so
  // what waits unserved is dropped.
  bool ended_by_agent = false;
  int helpers = 0;  // the reader and the pump while they run

  base::async::Notice
      loop_wake;  // a message, the reader's end, the writes caught up, a helper's end
  base::async::Notice reader_wake;  // room to read again, or the end
  base::async::Notice pump_wake;    // an event, the writes caught up, or the end
};

// -- Back-pressure: how far a client that reads too slowly may fall behind. --------------------

bool behind(const Connection& conn) { return conn.unsent > kMaxUnsentBytes; }

// The writes have caught up (or the peer is gone): whatever waited for them goes on.
void caught_up(Connection& conn) {
  conn.reader_wake.give();
  conn.loop_wake.give();
  conn.pump_wake.give();
}

// Sends `text` after everything sent before it; false once the peer is gone. Writing inline on
// the sender's own coroutine (rather than waking a writer task) keeps a reply on the thread that
// read its request.
asio::awaitable<bool> send(Connection& conn, std::string text) {
  if (conn.peer_gone) co_return false;
  conn.unsent += text.size();
  conn.queue.push_back(std::move(text));
  if (behind(conn) && !conn.told_behind) {
    conn.told_behind = true;
    kLog.warn("agent ws client not reading: its requests wait and its events lag",
              {{"session_id", conn.state.session_id}, {"unsent_bytes", conn.unsent}});
  }
  if (conn.writing) co_return true;  // the writer in flight takes it
  conn.writing = true;
  while (!conn.queue.empty()) {
    std::string next = std::move(conn.queue.front());
    conn.queue.pop_front();
    conn.ws.text(true);
    auto [ec, n] = co_await conn.ws.async_write(asio::buffer(next), kTuple);
    const bool was_behind = behind(conn);
    conn.unsent -= next.size();
    if (ec) {
      // The peer is gone: what is queued is dropped.
      conn.peer_gone = true;
      conn.queue.clear();
      conn.unsent = 0;
    }
    if (was_behind && !behind(conn)) caught_up(conn);
  }
  conn.writing = false;
  co_return !conn.peer_gone;
}

// -- The stop: the one way a connection ends, whoever ends it. ---------------------------------

// Drops every call that ends with the connection (a call started later is dropped as it starts),
// gives back the place before hello, and stops the reader and the pump. The calls that run to
// their end do so; their replies go nowhere.
void end(Connection& conn) {
  if (conn.ending) return;
  conn.ending = true;
  for (auto& signal : conn.calls) signal.emit(asio::cancellation_type::terminal);
  conn.hello_place.leave();
  conn.reader_wake.give();
  conn.pump_wake.give();
  conn.loop_wake.give();
}

enum class Forward { Nothing, GoOn, Stop };

struct Polled {
  Forward forward = Forward::Nothing;
  std::string notification;  // the text to send, when there is one
};

// One outcome of one channel, the same for every channel.
template <class Event>
Polled poll_event(const core::EventChannel<Event>& channel, core::EventReceivers& rx,
                  Connection& conn) {
  auto outcome = (rx.*channel.receiver).try_recv();
  switch (outcome.status) {
    case base::RecvStatus::Empty: return {Forward::Nothing, {}};
    case base::RecvStatus::Closed: return {Forward::Stop, {}};
    case base::RecvStatus::Lagged:
      kLog.warn(fmt::format("{} subscriber lagged by {}", channel.name, outcome.missed),
                {{"session_id", conn.state.session_id}});
      return {Forward::GoOn, {}};
    case base::RecvStatus::Value: break;
  }
  // Events before hello are dropped for good, not kept for later.
  if (!conn.state.authenticated.load(std::memory_order_acquire)) return {Forward::GoOn, {}};
  json notification{
      {"jsonrpc", "2.0"}, {"method", channel.method}, {"params", to_value(*outcome.value)}};
  return {Forward::GoOn, to_wire(notification)};
}

template <std::size_t I>
Polled poll_nth(Connection& conn, core::EventReceivers& rx) {
  return poll_event(std::get<I>(core::kEventChannels), rx, conn);
}

// The poll of each channel, by its place in core::kEventChannels.
using ChannelPoll = Polled (*)(Connection&, core::EventReceivers&);
constexpr auto kChannelPolls = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<ChannelPoll, sizeof...(I)>{&poll_nth<I>...};
}(std::make_index_sequence<core::kEventChannelCount>{});
constexpr int kChannels = static_cast<int>(kChannelPolls.size());

Polled poll_channel(Connection& c, core::EventReceivers& rx, int i) {
  return kChannelPolls[static_cast<std::size_t>(i)](c, rx);
}

// What the channels already hold when a call ends goes out before its reply: the deltas of a
// stream and the identity change a call made reach the client first. Bounded, so a busy channel
// cannot hold a reply back for long.
asio::awaitable<bool> flush_events(Connection& conn) {
  constexpr int kMaxRounds = 4096;
  if (!conn.rx) co_return true;
  for (int round = 0; round < kMaxRounds && !behind(conn); ++round) {
    bool more = false;
    for (int i = 0; i < kChannels; ++i) {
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
        if (auto c = weak.lock()) c->pump_wake.give();
      });
    };
    core::for_each_event_channel(
        [&](const auto& channel) { (rx.*channel.receiver).set_waker(waker); });
  }
  std::uint8_t seed_bytes[4];
  base::random_bytes(seed_bytes);
  std::minstd_rand rng(seed_bytes[0] | (seed_bytes[1] << 8) | (seed_bytes[2] << 16) |
                       (static_cast<std::uint32_t>(seed_bytes[3]) << 24));

  auto poll = [&](int i) -> Polled { return poll_channel(*conn, rx, i); };

  bool stop = false;
  while (!stop && !conn->ending) {
    // A random first channel each round, so a busy channel cannot starve the others. While the
    // client is behind, the events stay with the receivers: past their channel's buffer the
    // oldest are dropped for this connection alone, and the next receive tells how many.
    int start = static_cast<int>(rng() % kChannels);
    Polled got;
    for (int k = 0; k < kChannels && got.forward == Forward::Nothing && !behind(*conn); ++k) {
      got = poll((start + k) % kChannels);
    }
    if (got.forward == Forward::Stop) stop = true;
    if (!got.notification.empty() && !co_await send(*conn, std::move(got.notification))) {
      stop = true;
    }
    if (got.forward != Forward::Nothing) continue;
    co_await conn->pump_wake.wait();
  }
}

// Serves one message. Calls that wait on someone outside the agent for as long as that one likes
// (a person at the window, the AI service's stream) are dropped when their connection ends: such
// a call runs under a signal of the connection and answers nothing when the connection ended
// first. Every other call is bounded by limits of its own and runs to its end (its reply then
// goes nowhere): dropped midway, it could leave half done what it was doing. Which calls are
// which is the method registry's to say (ServerState::methods), asked of the method the session
// will serve, as read from the message, however its text writes the name.
asio::awaitable<std::optional<WireReply>> run_call(std::shared_ptr<Connection> conn,
                                                   ServerState state, json request) {
  if (!state.methods.of(request_method(request)).ends_with_connection) {
    WireReply reply = co_await handle_request_wire(state, conn->state, std::move(request));
    co_return reply;
  }
  if (conn->ending) co_return std::nullopt;
  auto signal = conn->calls.emplace(conn->calls.end());
  std::optional<WireReply> reply;
  try {
    reply = co_await base::spawn(co_await base::this_task_executor(),
                                 handle_request_wire(state, conn->state, std::move(request)),
                                 asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  } catch (...) {
    conn->calls.erase(signal);
    if (!conn->ending) throw;
    co_return std::nullopt;
  }
  conn->calls.erase(signal);
  if (conn->ending) co_return std::nullopt;
  co_return reply;
}

// What waits unserved is bounded as a single message is: past that, reading pauses until the
// loop takes one, and the client's own sends wait in the socket. Each message counts a little
// more than its text, so that many tiny ones are bounded too.
constexpr std::size_t kInboxBytes = kMaxMessageBytes;
constexpr std::size_t kMessageOverheadBytes = 64;

bool may_read(const Connection& conn) {
  if (behind(conn)) return false;
  // Before hello a message is read only once the one before is answered, so that none is read
  // ahead under the small limit that a hello then lifts.
  if (!conn.state.authenticated.load(std::memory_order_acquire)) {
    return conn.inbox.empty() && !conn.serving;
  }
  return conn.inbox_bytes < kInboxBytes;
}

// A read buffer grown by a large message is given back rather than kept for the connection's
// life, and so is what the allocator kept of the burst.
constexpr std::size_t kLargeMessageBytes = 1u << 20;

asio::awaitable<void> read_messages(std::shared_ptr<Connection> conn) {
  for (;;) {
    while (!conn->ending && !may_read(*conn)) co_await conn->reader_wake.wait();
    if (conn->ending) break;
    auto [ec, bytes] = co_await conn->ws.async_read(conn->buffer, kTuple);
    if (ec) break;
    Connection::Message message;
    message.text = conn->ws.got_text();
    if (message.text) message.data = beast::buffers_to_string(conn->buffer.data());
    conn->buffer.consume(conn->buffer.size());
    if (conn->buffer.capacity() > kLargeMessageBytes) {
      conn->buffer = beast::flat_buffer();
      base::release_free_heap();
    }
    conn->inbox_bytes += message.data.size() + kMessageOverheadBytes;
    conn->inbox.push_back(std::move(message));
    conn->loop_wake.give();
  }
}

// The end of the reader or the pump, however it ended; a reader's end (close frame, end of
// stream, read error) ends the connection and its calls.
void helper_ended(Connection& conn, bool reader) {
  if (reader) {
    conn.read_ended = true;
    end(conn);
  }
  --conn.helpers;
  conn.loop_wake.give();
}

asio::awaitable<void> handle_apart(std::shared_ptr<Connection> conn, ServerState state,
                                   json request) {
  std::optional<WireReply> reply = co_await run_call(conn, std::move(state), std::move(request));
  if (!reply) co_return;
  if (!co_await flush_events(*conn)) co_return;
  co_await send(*conn, std::move(reply->text));
}

// -- Before hello: one message at a time under the small limit, lifted by the first good hello. --

void after_call(Connection& conn) {
  // A good hello lifts the small limit of the messages before it and gives back the place it
  // waited in, before its reply is on its way.
  if (conn.hello_place.held() && conn.state.authenticated.load(std::memory_order_acquire)) {
    conn.hello_place.leave();
    conn.ws.read_message_max(kMaxMessageBytes);
  }
}

// -- The serving loop. -------------------------------------------------------------------------

// The next message to serve, in order; nothing once the reader has ended and all is served. What
// arrived before the peer left is still served, as it would have been had it been read one
// message at a time; nothing more once the agent ended the connection. A client that takes no
// replies gets no more served until it does.
asio::awaitable<std::optional<Connection::Message>> next_message(Connection& conn) {
  while (conn.inbox.empty() && !conn.read_ended) co_await conn.loop_wake.wait();
  if (conn.inbox.empty() || conn.ended_by_agent) co_return std::nullopt;
  while (behind(conn) && !conn.peer_gone) co_await conn.loop_wake.wait();
  if (conn.ended_by_agent) co_return std::nullopt;
  Connection::Message message = std::move(conn.inbox.front());
  conn.inbox.pop_front();
  conn.inbox_bytes -= message.data.size() + kMessageOverheadBytes;
  co_return message;
}

asio::awaitable<void> handle_socket(std::shared_ptr<Connection> conn, ServerState state) {
  base::TaskExecutor executor = co_await base::this_task_executor();
  conn->state.session_id = base::new_ulid();
  const std::string session_id = conn->state.session_id;
  kLog.info("agent ws client connected", {{"session_id", session_id}});

  conn->rx = std::make_unique<core::EventReceivers>(state.agent->events.subscribe());
  conn->helpers = 2;
  base::spawn(executor, pump_events(conn, *conn->rx), [conn](std::exception_ptr failure) {
    log_task_failure("event pump", failure);
    helper_ended(*conn, false);
  });
  base::spawn(executor, read_messages(conn), [conn](std::exception_ptr failure) {
    log_task_failure("connection read", failure);
    helper_ended(*conn, true);
  });

  for (;;) {
    std::optional<Connection::Message> message = co_await next_message(*conn);
    if (!message) break;
    conn->serving = true;
    conn->reader_wake.give();
    if (!message->text) {
      kLog.debug("ignoring non-text frame", {{"session_id", session_id}});
      conn->serving = false;
      conn->reader_wake.give();
      continue;
    }
    // Read once: how the call runs is decided on the very value the session then serves. A call
    // that waits for a person at the window (for minutes) runs beside the loop: held in it, it
    // would hold back the same connection's other calls, the window's own answer among them.
    json request = parse_request(message->data).value_or(json());
    message.reset();
    if (state.methods.of(request_method(request)).waits_for_person) {
      base::spawn(executor, handle_apart(conn, state, std::move(request)),
                  [](std::exception_ptr failure) { log_task_failure("waiting call", failure); });
    } else {
      std::optional<WireReply> reply = co_await run_call(conn, state, std::move(request));
      after_call(*conn);
      // A call dropped with the connection answers nothing.
      if (reply) {
        if (!co_await flush_events(*conn)) break;
        if (!co_await send(*conn, std::move(reply->text))) break;
      }
    }
    conn->serving = false;
    conn->reader_wake.give();
  }
  end(*conn);
  // The peer stopped taking replies while the socket was still read: that read ends here. The
  // pump may be writing what it forwarded last: the connection ends after that write.
  if (!conn->read_ended) conn->close_socket();
  while (conn->helpers > 0) co_await conn->loop_wake.wait();

  bool was_ui;
  {
    std::lock_guard lock(conn->state.kind_mutex);
    was_ui = conn->state.kind == core::ClientKind::Ui;
  }
  if (was_ui && state.agent->window_requests) state.agent->window_requests->count_out();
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

asio::awaitable<void> serve_websocket(WebSocket ws, ServerState state, DoorPlace place,
                                      std::shared_ptr<Link> link) {
  co_await handle_socket(
      std::make_shared<Connection>(std::move(ws), std::move(place), std::move(link)),
      std::move(state));
}

}  // namespace server
