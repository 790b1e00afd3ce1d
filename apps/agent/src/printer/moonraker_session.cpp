// The Moonraker reconnect task: it opens sessions (moonraker_session_ws.cpp) and waits between
// them with back-off.

#include "base/error.hpp"
#include "base/panic.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "printer/moonraker_session_task.hpp"

namespace printer::moonraker {
namespace session {
namespace {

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
    throw base::Error("URL error: unsupported scheme in " + base::excerpt(url));
  }
  // Without a slash `find` gives npos, so the whole rest is the authority and the target becomes
  // "/".
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) throw base::Error("URL error: empty host in " + base::excerpt(url));
  // Kept as written, brackets and port included, because the WebSocket handshake sends it as the
  // Host value; `host` and `port` are split out for resolving.
  t.host_header = std::string(authority);
  // "[fe80::1]:7125" gives host "fe80::1" and port "7125"; the colons inside the brackets never
  // count as a port separator.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      throw base::Error("URL error: invalid IPv6 host in " + base::excerpt(url));
    t.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (after.starts_with(':')) t.port = std::string(after.substr(1));
  } else {
    // Only a single colon separates a port. An unbracketed "fe80::1" has several, so it is taken
    // whole as the host and gets the default port.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(':') == colon) {
      t.host = std::string(authority.substr(0, colon));
      t.port = std::string(authority.substr(colon + 1));
    } else {
      t.host = std::string(authority);
    }
  }
  // Also covers a trailing colon, as in "host:", which leaves the port empty.
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (t.host.empty()) throw base::Error("URL error: empty host in " + base::excerpt(url));
  for (char c : t.port) {
    if (c < '0' || c > '9') throw base::Error("URL error: invalid port in " + base::excerpt(url));
  }
  return t;
}
}  // namespace

bool non_negative_id(const json& msg, std::uint64_t& id) {
  auto it = msg.find("id");
  if (it == msg.end()) return false;
  if (it->is_number_unsigned()) {
    id = it->get<std::uint64_t>();
    return true;
  }
  // Reached for signed values only, such as an id built from a signed integer. Negative,
  // fractional, string and null ids return false and leave `id` untouched.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    id = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}
// `set_status` locks `inner->mutex`, which is not recursive, so the caller must not hold it.
void fail_status(Task& task, std::string_view log_message, std::string prefix,
                 const std::string& error) {
  kLog.warn(log_message, {{"e", error}, {"printer_id", task.printer_id()}});
  task.set_status(PrinterState::Error, prefix + error, false);
}
namespace {

asio::awaitable<void> watch_stop(std::shared_ptr<Task> task) {
  // A fired signal and a dropped sender both mean stop.
  co_await task->stop->channel.async_receive(kTuple);
  // Set before the socket is closed, so that the opening coroutine, resumed with an error, sees a
  // stop and leaves the status alone.
  task->stop_requested = true;
  if (task->abort_open) task->abort_open();
  // Ends a back-off or session wait at once instead of at its deadline.
  task->wake();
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
    // A stop that came during the wait for the auth value ends the task without publishing an
    // error.
    if (task->stop_requested) co_return false;
    auto text = base::chain_text(e);
    kLog.warn("printer auth unavailable", {{"e", text}, {"printer_id", task->printer_id()}});
    task->set_status(PrinterState::Error, "auth failed: " + text, false);
    // A malformed address, an auth failure and a bad header value all come here and are retried
    // after the back-off.
    co_return true;
  }
  if (task->stop_requested) co_return false;

  bool again =
      co_await run_ws_session(task, std::move(target), std::move(header), std::move(api_key));
  co_return again;
}

asio::awaitable<void> reconnect_loop(std::shared_ptr<Task> task) {
  // The watcher holds a reference to the task, so it has to be woken when the loop ends too.
  base::spawn(task->strand, watch_stop(task), base::panic::detached("moonraker stop watch"));
  std::uint64_t attempt = 0;
  for (;;) {
    if (task->stop_requested) break;
    if (!co_await run_session(task)) break;
    // Sessions ending with attempt 0 to 5 use entries 0 to 5; later ones stay on entry 5.
    std::uint64_t delay = kReconnectDelays[std::min<std::uint64_t>(attempt, 5)];
    // Stops at the maximum, since wrapping to 0 would bring back the shortest delay.
    if (attempt != UINT64_MAX) ++attempt;
    kLog.warn("moonraker reconnecting",
              {{"printer_id", task->printer_id()}, {"attempt", attempt}, {"delay", delay}});
    // The deadline is fixed once: a wake-up that is not a stop only resumes the wait and does not
    // lengthen it.
    auto until = task->clock->now() + std::chrono::seconds(delay);
    while (!task->stop_requested && task->clock->now() < until) co_await task->wait_until(until);
    if (task->stop_requested) break;
  }
  // Ending drops the queue: callers still waiting learn that their command was not carried.
  task->carry.clear();
  // `reset` discards the buffered commands, and their reply senders with them, but leaves the
  // channel open; `close` must therefore come second to refuse later sends.
  task->queue->reset();
  task->queue->close();
  // Let the stop watcher finish and release the task.
  task->stop->fire();
}
}  // namespace
}  // namespace session

void spawn_reconnect_loop(std::shared_ptr<MoonrakerAdapter::Inner> inner, std::string address,
                          PrinterAuth auth, std::shared_ptr<CommandQueue> commands,
                          std::shared_ptr<StopSignal> stop) {
  auto strand = boost::asio::make_strand(*inner->env.io);
  auto task =
      std::make_shared<session::Task>(strand, std::move(inner), std::move(address), std::move(auth),
                                      std::move(commands), std::move(stop));
  // Read through the task because `inner` has been moved from; the completion handler keeps its
  // own copy of the counter.
  auto live = task->inner->env.live_sessions;
  // Counted before the spawn, so the task is included even before it first runs.
  ++*live;
  base::spawn(task->strand, session::reconnect_loop(task), [live](std::exception_ptr failure) {
    if (failure) {
      session::kLog.error("moonraker task failed", {{"error", base::chain_text(failure)}});
    }
    // Runs after a failure as well as a normal end, which keeps the count balanced.
    --*live;
  });
}

}  // namespace printer::moonraker
