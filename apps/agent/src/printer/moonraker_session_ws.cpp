// The WebSocket session: the upgrade with the auth header, the first subscribe, then commands,
// status reports, pings and resubscribes until the connection ends or the task stops. It runs
// over base::AnyStream, whatever moonraker_session_connect.cpp opened, so that this, the one unit
// with Beast's WebSocket, is compiled once for plain and TLS sessions alike.
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/panic.hpp"
#include "base/spawn.hpp"
#include "printer/moonraker_session_stream.hpp"
#include "record/json.hpp"

namespace printer::moonraker::session {

namespace {

namespace websocket = beast::websocket;
using Ws = websocket::stream<base::AnyStream>;

// One connected session. Shared by the task body, the frame reader and the command receiver, so
// that whichever of them goes last releases the socket.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<Task> t, SessionStream opened)
      : task(std::move(t)),
        ctx(std::move(opened.tls)),
        ws(base::AnyStream(std::move(opened.stream))) {}

  std::shared_ptr<Task> task;
  std::unique_ptr<asio::ssl::context> ctx;  // outlives the stream that uses it
  Ws ws;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, base::async::OneShot<MoonrakerReply>::Sender> pending;
  std::unordered_set<std::uint64_t> subscribe_ids;
  std::optional<std::string> api_key;
  base::Clock::time_point started;
  base::Clock::time_point last_status;
  base::Clock::time_point last_pong;

  bool ended = false;  // the reader saw the end of the stream, or a send failed
  bool finishing = false;
  bool reader_done = false;
  bool receiver_done = false;
  bool queue_closed = false;
  bool resubscribe = false;
  // The ids of print starts in flight, and whether the printer has accepted one since its last
  // report on the print: the error lines it sends meanwhile are that print's (a print that fails
  // at its first move while the printer still shows the same error may leave no other sign).
  std::unordered_set<std::uint64_t> start_ids;
  bool print_just_started = false;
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

  // Whether `report` is the first on the print since the printer accepted a start; it ends the
  // wait for one. A message cleared with no state named is the new print's start being reported
  // (an ended print names its end state or keeps a message), not what became of it.
  bool took_start_report(const json& report) {
    auto stats = report.find("print_stats");
    if (stats == report.end() || !stats->is_object()) return false;
    auto message = stats->find("message");
    if (!stats->contains("state") && message != stats->end() && *message == "") return false;
    return std::exchange(print_just_started, false);
  }

  // The history change a notify_history_changed names, if it names one.
  static std::optional<core::HistoryNote> history_note(const json& msg) {
    auto params = msg.find("params");
    if (params == msg.end() || !params->is_array() || params->empty()) return std::nullopt;
    const json& change = (*params)[0];
    if (!change.is_object()) return std::nullopt;
    auto job = change.find("job");
    if (job == change.end() || !job->is_object()) return std::nullopt;
    auto text = [](const json& object, const char* key) {
      auto it = object.find(key);
      return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    core::HistoryNote note{text(change, "action"), text(*job, "job_id"), text(*job, "filename"),
                           text(*job, "status")};
    if (note.action.empty()) return std::nullopt;
    return note;
  }

  // The file a "File opened:<file> Size:<n>" line names.
  static std::optional<std::string> opened_file(std::string_view line) {
    constexpr std::string_view kOpened = "File opened:";
    if (!line.starts_with(kOpened)) return std::nullopt;
    line.remove_prefix(kOpened.size());
    if (auto size = line.rfind(" Size:"); size != std::string_view::npos) {
      line = line.substr(0, size);
    }
    return std::string(line);
  }

  void handle_text(std::string_view text) {
    auto parsed = record::parse(text);
    if (!parsed || !parsed->is_object()) return;
    const json& msg = *parsed;
    auto method = msg.find("method");
    const std::string name =
        method != msg.end() && method->is_string() ? method->get<std::string>() : std::string();
    if (name == "notify_status_update") {
      last_status = task->clock->now();
      auto params = msg.find("params");
      if (params != msg.end() && params->is_array() && !params->empty() &&
          (*params)[0].is_object()) {
        task->apply_status_update((*params)[0], took_start_report((*params)[0]), false);
      }
      return;
    }
    if (name == "notify_gcode_response") {
      auto params = msg.find("params");
      if (params == msg.end() || !params->is_array() || params->empty() ||
          !(*params)[0].is_string()) {
        return;
      }
      const auto& line = (*params)[0].get_ref<const std::string&>();
      // The file's last line ends its print whenever it comes; an error line only while a start
      // is fresh (otherwise the report that follows tells of the end).
      if (line == "Done printing file") {
        task->publish_note([](core::PrintReport& r) { r.print_done_line = true; });
      } else if (auto file = opened_file(line)) {
        const bool by_start = !start_ids.empty();
        task->publish_note([&](core::PrintReport& r) {
          r.opened_file = *file;
          r.opened_by_start = by_start;
        });
      } else if (print_just_started && line.starts_with("!! ")) {
        task->publish_note([&](core::PrintReport& r) { r.print_error_line = line.substr(3); });
      }
      return;
    }
    if (name == "notify_history_changed") {
      if (auto note = history_note(msg)) {
        const bool fresh = print_just_started && note->action == "finished";
        task->publish_note([&](core::PrintReport& r) {
          if (fresh) r.history_finished = note->status;
          r.history = *note;
        });
      }
      return;
    }
    if (name == "notify_klippy_shutdown" || name == "notify_klippy_disconnected") {
      const auto notice = name == "notify_klippy_shutdown" ? core::HostNotice::Shutdown
                                                           : core::HostNotice::Disconnected;
      task->publish_note([notice](core::PrintReport& r) { r.host = notice; });
      return;
    }
    if (name == "notify_klippy_ready") {
      kLog.info("Klipper снова готов: Moonraker сбросил подписки, подписываемся заново",
                {{"printer_id", task->printer_id()}});
      task->publish_note([](core::PrintReport& r) { r.host = core::HostNotice::Ready; });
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
          task->apply_status_update(*status, took_start_report(*status), true);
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
    auto reply = std::move(entry->second);
    pending.erase(entry);
    if (start_ids.erase(id) > 0 && !msg.contains("error")) print_just_started = true;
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
    reply.send(std::move(answer));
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
        handle_text(
            std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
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
    if (command.abandoned->load()) co_return true;
    std::uint64_t id = next_id++;
    if (command.method == "printer.print.start") {
      start_ids.insert(id);
      print_just_started = false;
    }
    json message{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", std::move(command.method)},
                 {"params", std::move(command.params)}};
    pending.emplace(id, std::move(command.reply));
    if (co_await send_text(message)) co_return true;
    if (auto it = pending.find(id); it != pending.end()) {
      it->second.send(MoonrakerReply{false, json(), "ws send failed", false});
      pending.erase(it);
    }
    co_return false;
  }

  // The loop after a successful open and first subscribe; returns whether it was told to stop.
  asio::awaitable<void> loop() {
    base::spawn(task->strand, read_frames(this->shared_from_this()),
                base::panic::detached("moonraker frame reader"));
    base::spawn(task->strand, receive_commands(this->shared_from_this()),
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
          auto silent =
              std::chrono::duration_cast<std::chrono::seconds>(task->clock->now() - last_status);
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
    for (auto& [id, reply] : pending)
      reply.send(MoonrakerReply{false, json(), "ws session ended", false});
    pending.clear();
    const bool stopped = task->stop_requested;
    {
      std::lock_guard lock(task->inner->mutex);
      auto& inner = *task->inner;
      if (!stopped) {
        set_connection_state(inner.status, PrinterState::Error, unix_now());
        inner.status.error_message = std::string(kConnectionLostMessage);
        inner.publish_locked();
      } else if (inner.commands == task->queue) {
        inner.commands.reset();
        inner.shutdown.reset();
        set_connection_state(inner.status, PrinterState::Disconnected, unix_now());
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

// The WebSocket upgrade with the auth header; an empty text on success, the failure's
// description otherwise.
asio::awaitable<std::string> upgrade(Ws& ws, const WsTarget& target, const AuthHeader& header) {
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
}  // namespace

asio::awaitable<bool> run_ws_session(std::shared_ptr<Task> task, WsTarget target, AuthHeader header,
                                     std::optional<std::string> api_key) {
  SessionStream opened;
  std::string failure = co_await connect_stream(*task, target, opened);
  auto session = std::make_shared<Session>(task, std::move(opened));
  auto& ws = session->ws;
  if (failure.empty()) failure = co_await upgrade(ws, target, header);
  task->abort_open = nullptr;
  if (task->stop_requested) co_return false;  // told to stop while opening: status untouched
  if (!failure.empty()) {
    fail_status(*task, "moonraker ws connect failed", "ws connect failed: ", failure);
    co_return true;
  }

  session->api_key = std::move(api_key);
  session->started = task->clock->now();
  session->last_status = session->started;
  Session* raw = session.get();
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
  bool again = co_await session->finish();
  co_return again;
}

}  // namespace printer::moonraker::session
