/*
 * Turns a printer address into its HTTP and WebSocket URLs, builds the status subscription, and
 * implements the adapter handle over its shared, mutex-guarded `Inner`. connect() stores the
 * address and auth, stops the earlier session and spawns a reconnect loop that owns a new command
 * queue and stop signal. request() copies that queue out of `Inner`, sends a command carrying a
 * one-shot reply channel and waits for the answer. The print controls are thin calls to request().
 * The mutex is held only for short copies and updates, never across a co_await.
 */
#include "printer/moonraker.hpp"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "printer/moonraker_internal.hpp"

namespace printer::moonraker {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
// Errors come back as values instead of exceptions. With `||` this matters: a thrown error would
// not count as a finished branch, so a closed queue would leave the caller waiting for the timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Splits "scheme://rest" into the lower-cased scheme and the rest; no scheme gives "".
std::pair<std::string, std::string_view> split_scheme(std::string_view address) {
  auto pos = address.find("://");
  if (pos == std::string_view::npos) return {"", address};
  std::string scheme(address.substr(0, pos));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = address.substr(pos + 3);
  // "http://host:port/" is the printer of "http://host:port": the root path is no path, so the
  // URLs made of it are the same.
  if (!rest.empty() && rest.back() == '/' && rest.find('/') == rest.size() - 1) {
    rest.remove_suffix(1);
  }
  return {scheme, rest};
}

}  // namespace

std::string base_url(std::string_view address) {
  auto [scheme, rest] = split_scheme(address);
  if (address.find("://") != std::string_view::npos) {
    // An https printer stays https: its key must not travel in clear.
    return (scheme == "https" ? "https://" : "http://") + std::string(rest);
  }
  if (address.find(':') != std::string_view::npos) return "http://" + std::string(address);
  return "http://" + std::string(address) + ":7125";
}

std::string ws_url(std::string_view address) {
  auto [scheme, rest] = split_scheme(address);
  if (address.find("://") != std::string_view::npos) {
    std::string prefix = (scheme == "https" || scheme == "wss") ? "wss://" : "ws://";
    if (rest.find('/') != std::string_view::npos) return prefix + std::string(rest);
    return prefix + std::string(rest) + "/websocket";
  }
  if (address.find(':') != std::string_view::npos) {
    return "ws://" + std::string(address) + "/websocket";
  }
  return "ws://" + std::string(address) + ":7125/websocket";
}

const std::vector<std::string>& subscribed_objects() {
  static const std::vector<std::string> objects = [] {
    std::vector<std::string> out = {
        "print_stats", "extruder",       "heater_bed",     "heater_generic chamber",
        "toolhead",    "display_status", "virtual_sdcard", "fan",
        "webhooks"};
    // The filament systems' objects ride on the same subscription.
    for (const char* name :
         {"multi_color_controller", "box_extras", "save_variables", "toolhead"}) {
      // "toolhead" is in both lists and is added once.
      if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    }
    return out;
  }();
  return objects;
}

json subscribe_request(std::uint64_t id, const std::optional<std::string>& api_key) {
  json objects = json::object();
  // Null as an object's value asks Moonraker for all of its fields rather than a chosen few.
  for (const auto& name : subscribed_objects()) objects[name] = nullptr;
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "printer.objects.subscribe"},
              {"params",
               {{"objects", std::move(objects)}, {"api_key", api_key ? json(*api_key) : json()}}}};
}

MoonrakerAdapter MoonrakerAdapter::create(std::string printer_id, Env env) {
  return MoonrakerAdapter(std::make_shared<Inner>(std::move(printer_id), std::move(env)));
}

MoonrakerAdapter MoonrakerAdapter::create_with_auth(std::string printer_id,
                                                    std::optional<std::string> address,
                                                    PrinterAuth auth, Env env) {
  auto adapter = create(std::move(printer_id), std::move(env));
  std::lock_guard lock(adapter.inner_->mutex);
  adapter.inner_->address = std::move(address);
  adapter.inner_->auth = std::move(auth);
  return adapter;
}

const std::string& MoonrakerAdapter::printer_id() const { return inner_->printer_id; }
const Env& MoonrakerAdapter::env() const { return inner_->env; }

bool MoonrakerAdapter::sends_api_key() const {
  std::lock_guard lock(inner_->mutex);
  return std::holds_alternative<AuthApiKey>(inner_->auth);
}

bool MoonrakerAdapter::sends_bearer() const {
  std::lock_guard lock(inner_->mutex);
  return std::holds_alternative<AuthBearer>(inner_->auth);
}

PrinterStatusEvent MoonrakerAdapter::snapshot() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->status;
}

base::Receiver<PrinterStatusEvent> MoonrakerAdapter::subscribe() const {
  return inner_->status_tx.subscribe();
}

void MoonrakerAdapter::connect(std::string address, PrinterAuth auth) {
  std::optional<StopSender> previous;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->address = address;
    inner_->auth = auth;
    // Moving from an optional leaves it engaged with a moved-from sender, hence the reset after
    // it. The old sender is fired only once the lock is released.
    previous = std::move(inner_->shutdown);
    inner_->shutdown.reset();
  }
  if (previous) previous->fire();

  auto executor = inner_->env.io->get_executor();
  // Each session gets its own queue, so commands waiting in an earlier session's queue do not
  // carry over to the new one.
  auto queue = std::make_shared<CommandQueue>(executor, kCommandQueueCapacity);
  auto stop = std::make_shared<StopSignal>(executor);
  {
    std::lock_guard lock(inner_->mutex);
    inner_->commands = queue;
    inner_->shutdown.emplace(stop);
  }
  spawn_reconnect_loop(inner_, std::move(address), std::move(auth), std::move(queue),
                       std::move(stop));
}

// The address and auth stay set, so one-off HTTP requests still find their target after a
// disconnect.
void MoonrakerAdapter::disconnect() {
  std::optional<StopSender> stop;
  {
    std::lock_guard lock(inner_->mutex);
    stop = std::move(inner_->shutdown);
    inner_->shutdown.reset();
  }
  if (stop) stop->fire();
  std::lock_guard lock(inner_->mutex);
  // The change and its broadcast happen under one lock, so no other status update made under it
  // can slip between them.
  set_connection_state(inner_->status, PrinterState::Disconnected, unix_now());
  inner_->publish_locked();
}

asio::awaitable<json> MoonrakerAdapter::request(std::string method, json params) const {
  std::shared_ptr<CommandQueue> queue;
  {
    std::lock_guard lock(inner_->mutex);
    // The copied pointer keeps this queue alive through the waits below, even if connect()
    // installs another meanwhile.
    queue = inner_->commands;
  }
  if (!queue) throw base::Error("adapter is not connected");

  auto executor = co_await asio::this_coro::executor;
  auto [reply_tx, reply_rx] = base::async::OneShot<MoonrakerReply>::make(executor);
  // Shared with the queued command, so giving up here can still reach a command that has already
  // left this coroutine.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  MoonrakerCommand command{std::move(method), std::move(params), std::move(reply_tx), abandoned};
  const auto& clock = *inner_->env.clock;

  // Waiting for room and waiting for the reply each get the full kRequestWait, so a call can take
  // up to 60 nominal seconds before it fails.
  asio::steady_timer room(executor, clock.real(kRequestWait));
  auto sent =
      co_await (queue->async_send(boost::system::error_code{}, std::move(command), kTuple) ||
                room.async_wait(kTuple));
  // Index 1 means the timer finished first. The send may have completed just after it, so the
  // command is marked abandoned all the same.
  if (sent.index() == 1) {
    *abandoned = true;
    throw base::Error("ws command queue full (moonraker stalled)");
  }
  if (auto [ec] = std::get<0>(sent); ec) {
    *abandoned = true;
    throw base::Error("ws task closed");
  }

  asio::steady_timer wait(executor, clock.real(kRequestWait));
  auto got = co_await (reply_rx.receive() || wait.async_wait(kTuple));
  if (got.index() == 1) {
    // Whoever asked has given up: the command must not run when the printer comes back.
    *abandoned = true;
    throw base::Error("ws request timed out");
  }
  std::optional<MoonrakerReply> reply = std::get<0>(std::move(got));
  // Three failures are told apart: no reply at all, a session failure whose text is passed on as
  // it is, and an error the printer itself answered, which gets the "Moonraker returned error"
  // prefix.
  if (!reply) throw base::Error("ws reply channel closed");
  if (!reply->answered) throw base::Error(reply->error);
  if (!reply->ok) throw base::Error("Moonraker returned error: " + reply->error);
  co_return std::move(reply->value);
}

// Like the three controls below, it completes once the printer has answered and drops the result
// value; every failure reaches the caller as request()'s exception.
asio::awaitable<void> MoonrakerAdapter::start(std::string file_name) const {
  json params = json::object();
  params[std::string("filename")] = std::move(file_name);
  co_await request(std::string("printer.print.start"), std::move(params));
}
asio::awaitable<void> MoonrakerAdapter::pause() const {
  co_await request(std::string("printer.print.pause"), json::object());
}
asio::awaitable<void> MoonrakerAdapter::resume() const {
  co_await request(std::string("printer.print.resume"), json::object());
}
asio::awaitable<void> MoonrakerAdapter::cancel() const {
  co_await request(std::string("printer.print.cancel"), json::object());
}

}  // namespace printer::moonraker
