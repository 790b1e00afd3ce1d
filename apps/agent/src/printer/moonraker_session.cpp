// The Moonraker WebSocket session and its reconnect task. The one translation unit of the printer
// module that includes Beast.
//
// All coroutines of one task run on one strand: the task body (sessions and the waits between
// them), the stop watcher, and per session a frame reader and a command receiver. They share the
// task's state without locks; each event sets a flag or fills a list and wakes the task body,
// which alone writes to the socket.
#include <deque>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "record/json.hpp"
#include "printer/moonraker_internal.hpp"

namespace printer::moonraker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const base::log::Logger kLog{"vantrel_revazi_agent::printer::moonraker"};

struct WsTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // as written, with the port
  std::string target;       // path and query
};

// "ws://host:port/path" or "wss://..." into its parts; a malformed URL throws.
WsTarget parse_ws_url(const std::string& url) {
  WsTarget t;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    t.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    throw base::Error("URL error: unsupported scheme in " + url);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) throw base::Error("URL error: empty host in " + url);
  t.host_header = std::string(authority);
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw base::Error("URL error: invalid IPv6 host in " + url);
    t.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (after.starts_with(':')) t.port = std::string(after.substr(1));
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(':') == colon) {
      t.host = std::string(authority.substr(0, colon));
      t.port = std::string(authority.substr(colon + 1));
    } else {
      t.host = std::string(authority);
    }
  }
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (t.host.empty()) throw base::Error("URL error: empty host in " + url);
  for (char c : t.port) {
    if (c < '0' || c > '9') throw base::Error("URL error: invalid port in " + url);
  }
  return t;
}

ssl::context make_tls_context() {
  ssl::context ctx(ssl::context::tls_client);
  // The system store, or the CA file named by SSL_CERT_FILE.
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

bool non_negative_id(const json& msg, std::uint64_t& id) {
  auto it = msg.find("id");
  if (it == msg.end()) return false;
  if (it->is_number_unsigned()) {
    id = it->get<std::uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    id = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

// Everything the reconnect task owns for its whole life.
struct Task : std::enable_shared_from_this<Task> {
  Task(Strand s, std::shared_ptr<MoonrakerAdapter::Inner> in, std::string addr, PrinterAuth a,
       std::shared_ptr<CommandQueue> q, std::shared_ptr<StopSignal> st)
      : strand(std::move(s)),
        inner(std::move(in)),
        status_tx(inner->status_tx),
        clock(inner->env.clock),
        address(std::move(addr)),
        auth(std::move(a)),
        queue(std::move(q)),
        stop(std::move(st)),
        wake_timer(strand) {}

  Strand strand;
  std::shared_ptr<MoonrakerAdapter::Inner> inner;
  base::Broadcast<PrinterStatusEvent> status_tx;
  std::shared_ptr<const Clock> clock;
  std::string address;
  PrinterAuth auth;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<StopSignal> stop;

  bool stop_requested = false;
  asio::steady_timer wake_timer;
  std::function<void()> abort_open;  // set while a connection is being opened
  // Commands taken from the queue but not yet sent when a session ended go first next time.
  std::deque<MoonrakerCommand> carry;

  const std::string& printer_id() const { return inner->printer_id; }
  void wake() { wake_timer.cancel(); }

  // Sets the connection's own status change and publishes it.
  void set_status(PrinterState state, std::optional<std::string> message, bool clear_message) {
    std::lock_guard lock(inner->mutex);
    inner->status.state = state;
    if (message) inner->status.error_message = std::move(message);
    if (clear_message) inner->status.error_message.reset();
    inner->status.timestamp = unix_now();
    inner->publish_locked();
  }

  void apply_status_update(const json& report) {
    std::lock_guard lock(inner->mutex);
    merge_status_report(inner->status, report, unix_now());
    inner->publish_locked();
  }

  // Waits until woken or until `deadline` (nominal time).
  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    auto now = clock->now();
    auto left = deadline > now ? clock->real(deadline - now) : Clock::duration::zero();
    wake_timer.expires_after(left);
    co_await wake_timer.async_wait(kTuple);
  }
};

asio::awaitable<void> watch_stop(std::shared_ptr<Task> task) {
  // A fired signal and a dropped sender both mean stop.
  co_await task->stop->channel.async_receive(kTuple);
  task->stop_requested = true;
  if (task->abort_open) task->abort_open();
  task->wake();
}

// One connected session over a stream of type WS (plain or TLS). Shared by the task body, the
// frame reader and the command receiver, so that whichever of them goes last releases the socket.
template <class WS>
struct Session : std::enable_shared_from_this<Session<WS>> {
  template <class... Args>
  Session(std::shared_ptr<Task> t, std::unique_ptr<ssl::context> c, Args&&... args)
      : task(std::move(t)), ctx(std::move(c)), ws(std::forward<Args>(args)...) {}

  std::shared_ptr<Task> task;
  std::unique_ptr<ssl::context> ctx;  // outlives the stream that uses it
  WS ws;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, ReplySender> pending;
  std::unordered_set<std::uint64_t> subscribe_ids;
  std::optional<std::string> api_key;
  Clock::time_point started;
  Clock::time_point last_status;
  Clock::time_point last_pong;

  bool ended = false;  // the reader saw the end of the stream, or a send failed
  bool finishing = false;
  bool reader_done = false;
  bool receiver_done = false;
  bool queue_closed = false;
  bool resubscribe = false;
  std::deque<MoonrakerCommand> incoming;
  asio::cancellation_signal receiver_cancel;

  asio::awaitable<bool> send_text(const json& message) {
    std::string text = record::to_compact(message);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> subscribe() {
    std::uint64_t id = next_id++;
    auto noted = task->clock->now();
    bool ok = co_await send_text(subscribe_request(id, api_key));
    if (ok) {
      subscribe_ids.insert(id);
      last_status = noted;
    }
    co_return ok;
  }

  void handle_text(std::string_view text) {
    auto parsed = record::parse(text);
    if (!parsed || !parsed->is_object()) return;
    const json& msg = *parsed;
    auto method = msg.find("method");
    if (method != msg.end() && method->is_string() && *method == "notify_status_update") {
      last_status = task->clock->now();
      auto params = msg.find("params");
      if (params != msg.end() && params->is_array() && !params->empty() &&
          (*params)[0].is_object()) {
        task->apply_status_update((*params)[0]);
      }
      return;
    }
    if (method != msg.end() && method->is_string() && *method == "notify_klippy_ready") {
      kLog.info("Klipper снова готов: Moonraker сбросил подписки, подписываемся заново",
                {{"printer_id", task->printer_id()}});
      resubscribe = true;
      task->wake();
      return;
    }
    std::uint64_t id = 0;
    if (!non_negative_id(msg, id)) return;
    if (subscribe_ids.erase(id) > 0) {
      auto result = msg.find("result");
      if (result != msg.end() && result->is_object()) {
        auto status = result->find("status");
        if (status != result->end() && status->is_object()) {
          last_status = task->clock->now();
          task->apply_status_update(*status);
          return;
        }
      }
      if (auto error = msg.find("error"); error != msg.end()) {
        kLog.warn("Moonraker отказал в подписке на объекты",
                  {{"printer_id", task->printer_id()}, {"err", record::to_compact(*error)}});
      }
      return;
    }
    auto entry = pending.find(id);
    if (entry == pending.end()) return;
    ReplySender reply = std::move(entry->second);
    pending.erase(entry);
    MoonrakerReply answer;
    if (auto error = msg.find("error"); error != msg.end()) {
      answer.ok = false;
      auto message = error->is_object() ? error->find("message") : error->end();
      answer.error = (error->is_object() && message != error->end() && message->is_string())
                         ? message->get<std::string>()
                         : std::string("unknown error");
    } else {
      auto result = msg.find("result");
      answer.value = result != msg.end() ? *result : json();
    }
    reply.answer(std::move(answer));
  }

  static asio::awaitable<void> read_frames(std::shared_ptr<Session> self) {
    co_await self->read_frames_body();
  }
  static asio::awaitable<void> receive_commands(std::shared_ptr<Session> self) {
    co_await self->receive_commands_body();
  }

  asio::awaitable<void> read_frames_body() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) break;  // close frame, end of stream, read error
      if (ws.got_text()) {
        handle_text(std::string_view(static_cast<const char*>(buffer.data().data()),
                                     buffer.size()));
      }
      buffer.consume(buffer.size());
    }
    ended = true;
    reader_done = true;
    task->wake();
  }

  asio::awaitable<void> receive_commands_body() {
    while (!finishing) {
      auto [ec, command] = co_await task->queue->async_receive(
          asio::bind_cancellation_slot(receiver_cancel.slot(), kTuple));
      if (ec) {
        if (ec != asio::error::operation_aborted) queue_closed = true;
        break;
      }
      incoming.push_back(std::move(command));
      task->wake();
      if (ended || finishing || task->stop_requested) break;
    }
    receiver_done = true;
    task->wake();
  }

  // Sends one command; false when the socket failed.
  asio::awaitable<bool> send_command(MoonrakerCommand command) {
    // A caller that gave up must not see its command run later.
    if (command.reply.abandoned()) co_return true;
    std::uint64_t id = next_id++;
    json message{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", std::move(command.method)},
                 {"params", std::move(command.params)}};
    pending.emplace(id, std::move(command.reply));
    if (co_await send_text(message)) co_return true;
    if (auto it = pending.find(id); it != pending.end()) {
      it->second.answer(MoonrakerReply{false, json(), "ws send failed"});
      pending.erase(it);
    }
    co_return false;
  }

  // The loop after a successful open and first subscribe; returns whether it was told to stop.
  asio::awaitable<void> loop() {
    asio::co_spawn(task->strand, read_frames(this->shared_from_this()),
                   base::panic::detached("moonraker frame reader"));
    asio::co_spawn(task->strand, receive_commands(this->shared_from_this()),
                   base::panic::detached("moonraker command receiver"));

    auto next_tick = task->clock->now() + kTick;
    while (!ended && !task->stop_requested && !queue_closed) {
      if (resubscribe) {
        resubscribe = false;
        if (!co_await subscribe()) break;
        continue;
      }
      if (!task->carry.empty()) {
        auto command = std::move(task->carry.front());
        task->carry.pop_front();
        if (!co_await send_command(std::move(command))) break;
        continue;
      }
      if (!incoming.empty()) {
        auto command = std::move(incoming.front());
        incoming.pop_front();
        if (!co_await send_command(std::move(command))) break;
        continue;
      }
      auto now = task->clock->now();
      if (now >= next_tick) {
        next_tick += kTick;
        if (now - last_pong > kPongTimeout) {
          kLog.warn("moonraker pong timeout (>15s) — closing socket",
                    {{"printer", task->printer_id()}});
          break;
        }
        auto [ec] = co_await ws.async_ping({}, kTuple);
        if (ec) break;
        if (task->clock->now() - last_status > kStatusSilence) {
          auto silent = std::chrono::duration_cast<std::chrono::seconds>(task->clock->now() -
                                                                         last_status);
          kLog.warn(
              "статусов от Moonraker нет при живом сокете: подписка потеряна, подписываемся "
              "заново",
              {{"printer_id", task->printer_id()},
               {"silent_secs", static_cast<std::int64_t>(silent.count())}});
          if (!co_await subscribe()) break;
        }
        continue;
      }
      co_await task->wait_until(next_tick);
    }
    if (queue_closed) task->stop_requested = true;
  }

  // Ends the session: answers what is in flight, publishes the outcome and waits for the reader
  // and the receiver to let go of the socket and the queue.
  asio::awaitable<bool> finish() {
    for (auto& [id, reply] : pending) reply.answer(MoonrakerReply{false, json(), "ws session ended"});
    pending.clear();
    const bool stopped = task->stop_requested;
    {
      std::lock_guard lock(task->inner->mutex);
      auto& inner = *task->inner;
      if (!stopped) {
        inner.status.state = PrinterState::Error;
        inner.status.error_message = "connection lost; reconnecting…";
        inner.status.timestamp = unix_now();
        inner.publish_locked();
      } else if (inner.commands == task->queue) {
        inner.commands.reset();
        inner.shutdown.reset();
        inner.status.state = PrinterState::Disconnected;
        inner.status.timestamp = unix_now();
        inner.publish_locked();
      }
    }
    // No closing handshake: the socket is dropped.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    finishing = true;
    receiver_cancel.emit(asio::cancellation_type::terminal);
    while (!reader_done || !receiver_done) {
      co_await task->wait_until(task->clock->now() + std::chrono::hours(1));
    }
    for (auto& command : incoming) task->carry.push_back(std::move(command));
    incoming.clear();
    co_return !stopped;
  }
};

void fail_status(Task& task, std::string_view log_message, std::string prefix,
                 const std::string& error) {
  kLog.warn(log_message, {{"e", error}, {"printer_id", task.printer_id()}});
  task.set_status(PrinterState::Error, prefix + error, false);
}

// Opens the stream: TCP, TLS when asked, then the WebSocket upgrade with the auth header.
// Returns an empty text on success, the failure's description otherwise.
template <class WS>
asio::awaitable<std::string> open_stream(Task& task, WS& ws, const WsTarget& target,
                                         const std::optional<std::pair<std::string, std::string>>&
                                             header) {
  tcp::resolver resolver(task.strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (rec) co_return rec.message();
  auto& lowest = beast::get_lowest_layer(ws);
  task.abort_open = [&lowest] {
    beast::error_code ignored;
    lowest.socket().close(ignored);
  };
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
  if (cec) co_return cec.message();
  // Commands and subscribes are small frames: Nagle would hold them for the peer's delayed ack.
  beast::error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (!std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
    auto& tls = ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      co_return "TLS: cannot set server name";
    }
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return "TLS error: " + hec.message();
  }
  ws.set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
    if (header) req.set(header->first, header->second);
  }));
  websocket::response_type response;
  auto [wec] = co_await ws.async_handshake(response, target.host_header, target.target, kTuple);
  if (wec) {
    if (wec == websocket::error::upgrade_declined && response.result_int() != 0) {
      co_return "HTTP error: " + std::to_string(response.result_int()) + " " +
          std::string(response.reason());
    }
    co_return wec.message();
  }
  co_return std::string();
}

template <class WS>
asio::awaitable<bool> run_with(std::shared_ptr<Session<WS>> session, const WsTarget& target,
                               std::optional<std::pair<std::string, std::string>> header,
                               std::optional<std::string> api_key) {
  auto task = session->task;
  auto& ws = session->ws;
  std::string failure = co_await open_stream(*task, ws, target, header);
  task->abort_open = nullptr;
  if (task->stop_requested) co_return false;  // told to stop while opening: status untouched
  if (!failure.empty()) {
    fail_status(*task, "moonraker ws connect failed", "ws connect failed: ", failure);
    co_return true;
  }

  session->api_key = std::move(api_key);
  session->started = task->clock->now();
  session->last_status = session->started;
  Session<WS>* raw = session.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) raw->last_pong = raw->task->clock->now();
  });
  if (!co_await session->subscribe()) {
    // The status stays as it was; the next session tries again.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return true;
  }
  task->set_status(PrinterState::Idle, std::nullopt, true);
  session->last_pong = task->clock->now();
  co_await session->loop();
  co_return co_await session->finish();
}

// One session; whether the task should reconnect.
asio::awaitable<bool> run_session(std::shared_ptr<Task> task) {
  WsTarget target;
  std::optional<std::pair<std::string, std::string>> header;
  std::optional<std::string> api_key;
  try {
    target = parse_ws_url(ws_url(task->address));
    auto resolved = co_await resolve(task->auth);
    header = auth_header(resolved);
    if (header && !valid_header_value(header->second)) {
      throw base::Error("printer auth value is not a valid header");
    }
    if (auto* key = std::get_if<AuthApiKey>(&task->auth)) api_key = key->key;
  } catch (const std::exception& e) {
    if (task->stop_requested) co_return false;
    auto text = base::chain_text(e);
    kLog.warn("printer auth unavailable", {{"e", text}, {"printer_id", task->printer_id()}});
    task->set_status(PrinterState::Error, "auth failed: " + text, false);
    co_return true;
  }
  if (task->stop_requested) co_return false;

  if (target.tls) {
    using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto ctx = std::make_unique<ssl::context>(make_tls_context());
    auto* raw = ctx.get();
    auto session = std::make_shared<Session<TlsWs>>(task, std::move(ctx), task->strand, *raw);
    co_return co_await run_with(session, target, std::move(header), std::move(api_key));
  }
  using PlainWs = websocket::stream<beast::tcp_stream>;
  auto session = std::make_shared<Session<PlainWs>>(task, nullptr, task->strand);
  co_return co_await run_with(session, target, std::move(header), std::move(api_key));
}

asio::awaitable<void> reconnect_loop(std::shared_ptr<Task> task) {
  asio::co_spawn(task->strand, watch_stop(task), base::panic::detached("moonraker stop watch"));
  std::uint64_t attempt = 0;
  for (;;) {
    if (task->stop_requested) break;
    if (!co_await run_session(task)) break;
    std::uint64_t delay = kReconnectDelays[std::min<std::uint64_t>(attempt, 5)];
    if (attempt != UINT64_MAX) ++attempt;
    kLog.warn("moonraker reconnecting",
              {{"printer_id", task->printer_id()}, {"attempt", attempt}, {"delay", delay}});
    auto until = task->clock->now() + std::chrono::seconds(delay);
    while (!task->stop_requested && task->clock->now() < until) co_await task->wait_until(until);
    if (task->stop_requested) break;
  }
  // Ending drops the queue: callers still waiting learn that their command was not carried.
  task->carry.clear();
  task->queue->reset();
  task->queue->close();
  // Let the stop watcher finish and release the task.
  task->stop->fire();
}

}  // namespace

void spawn_reconnect_loop(std::shared_ptr<MoonrakerAdapter::Inner> inner, std::string address,
                          PrinterAuth auth, std::shared_ptr<CommandQueue> commands,
                          std::shared_ptr<StopSignal> stop) {
  auto strand = asio::make_strand(*inner->env.io);
  auto task = std::make_shared<Task>(strand, std::move(inner), std::move(address), std::move(auth),
                                     std::move(commands), std::move(stop));
  auto live = task->inner->env.live_sessions;
  ++*live;
  asio::co_spawn(task->strand, reconnect_loop(task), [live](std::exception_ptr failure) {
    if (failure) {
      kLog.error("moonraker task failed", {{"error", base::chain_text(failure)}});
    }
    --*live;
  });
}

}  // namespace printer::moonraker
