/*
 * Sends one request to the slicer window through the hub and waits for whichever comes first: the
 * turn's cancel signal, the window's answer or the time-out. The signals may settle on other
 * threads, so they ring a Bell, a channel the waiting coroutine listens on, and the coroutine then
 * checks the state itself, whatever woke it. Wakers takes the registrations back when the wait
 * ends. Names and default time-outs sit in two tables indexed by WindowMethod.
 */
#include "assistant/window.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/ulid.hpp"

namespace assistant::window {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The order must match the WindowMethod enumerators, as method_name indexes by their value.
// kSeconds uses the same index: entry 6 is window.slice with 900 seconds.
constexpr std::array<std::string_view, kWindowMethodCount> kNames = {
    "window.scene_state",
    "window.import_parts",
    "window.place",
    "window.apply_project_settings",
    "window.apply_object_settings",
    "window.select_presets",
    "window.slice",
    "window.pattern_recipe",
    "window.build_part",
    "window.read_part",
    "window.measure_part",
    "window.section_part",
    "window.view_part",
    "window.check_interference",
    "window.edit_operations"};

constexpr std::array<int, kWindowMethodCount> kSeconds = {15,  300, 120, 30, 30, 60,  900, 15,
                                                          180, 15,  60,  30, 30, 120, 120};

// A wake-up any thread may ring; waiting on it is cancellable, so it races in `||`.
struct Bell {
  // Room for one ring: a ring that comes before the wait is kept, and further ones can be dropped
  // because the waiters check the state again after waking.
  explicit Bell(const asio::any_io_executor& ex) : channel(std::make_shared<Wake>(ex, 1)) {}
  std::function<void()> ringer() const {
    // The closure shares ownership of the channel, so a ring that comes after the Bell is gone
    // still finds it alive.
    return [ch = channel] {
      if (base::async::may_wake(ch->get_executor())) ch->try_send(boost::system::error_code{});
    };
  }
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::shared_ptr<Wake> channel;
};

// Removes the registered wakers however the wait ends.
struct Wakers {
  const CancelReceiver& cancel;
  const AnswerReceiver* answer;
  std::uint64_t cancel_id = 0;
  std::uint64_t answer_id = 0;
  ~Wakers() {
    cancel.forget(cancel_id);
    if (answer) answer->forget(answer_id);
  }
};

}  // namespace

std::string_view method_name(WindowMethod m) { return kNames[static_cast<std::size_t>(m)]; }

WindowTimeouts default_window_timeouts() {
  WindowTimeouts t{};
  for (std::size_t i = 0; i < kWindowMethodCount; ++i) t[i] = std::chrono::seconds(kSeconds[i]);
  return t;
}

asio::awaitable<WindowCallResult> call_window(hub::AssistantHub& hub,
                                              const WindowTimeouts& timeouts, CancelReceiver cancel,
                                              std::string turn_id, WindowMethod method,
                                              nlohmann::json params) {
  using Kind = WindowCallResult::Kind;
  if (cancel.settled()) co_return WindowCallResult{};
  const std::string call_id = base::new_ulid();
  const std::string name(method_name(method));
  auto answer = hub.request_tool(turn_id, call_id, name, std::move(params));
  if (!answer) co_return WindowCallResult{};

  const auto timeout = timeouts[static_cast<std::size_t>(method)];
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Set once, outside the loop, so that waking up does not extend the deadline.
  timer.expires_after(timeout);
  Bell bell(ex);
  // Keeps its default value when the call ends with neither an answer nor an error: the turn was
  // cancelled or the hub dropped the request.
  WindowCallResult result;
  {
    Wakers wakers{cancel, &*answer};
    wakers.cancel_id = cancel.on_settle(bell.ringer());
    wakers.answer_id = answer->on_settle(bell.ringer());
    for (;;) {
      // Cancel before answer before timer, whatever woke us.
      if (cancel.settled()) break;
      if (answer->settled()) {
        auto got = answer->take();
        if (!got) break;  // the hub dropped the request
        if (auto* value = std::get_if<nlohmann::json>(&*got)) {
          result = {Kind::Answered, std::move(*value), {}};
        } else if (auto& text = std::get<std::string>(*got); text != kTurnCancelledText) {
          result = {Kind::Failed, nullptr, std::move(text)};
        }
        break;
      }
      if (timer.expiry() <= asio::steady_timer::clock_type::now()) {
        result = {Kind::Failed, nullptr,
                  fmt::format("the window did not answer {} in {}s", name,
                              std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
        break;
      }
      auto rung = bell.wait();
      auto fired = timer.async_wait(asio::use_awaitable);
      try {
        // The operator cancels whichever wait loses, so each pass of the loop starts both anew.
        co_await (std::move(rung) || std::move(fired));
      } catch (const boost::system::system_error&) {
        // A timer cancelled by the bell's win; the checks above decide.
      }
    }
  }
  hub.forget_tool_call(turn_id, call_id);
  co_return result;
}

asio::awaitable<void> wait_cancel_signal(CancelReceiver cancel) {
  auto ex = co_await asio::this_coro::executor;
  Bell bell(ex);
  Wakers wakers{cancel, nullptr};
  // Registered before the first check of the signal: if it settles between that check and the
  // wait, the channel keeps the ring and the wait returns at once.
  wakers.cancel_id = cancel.on_settle(bell.ringer());
  while (!cancel.settled()) co_await bell.wait();
}

}  // namespace assistant::window
