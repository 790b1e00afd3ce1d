/*
 * Runs one model call and streams its text to the hub, racing each attempt and each pause against
 * the turn's cancel. model_call_step gives every attempt a sink that emits the deltas, then
 * returns the reply, the error or ModelCallCancelled, or waits in race_retry_sleep and tries again
 * with the same request. A cancel outranks a result that is ready at the same time.
 */
#include "assistant/turn/model_call.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "assistant/window.hpp"
#include "base/log.hpp"

namespace assistant::turn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const base::log::Logger kModelCallLog{"vantrel_revazi_agent::assistant::turn"};

using CallOutcome = std::expected<nimbusway::ModelReply, nimbusway::NimbusWayError>;

asio::awaitable<CallOutcome> call_once(const nimbusway::NimbusWayClient& client,
                                       const nimbusway::ModelCallRequest& request,
                                       std::function<void(std::string_view)> sink) {
  CallOutcome out = co_await nimbusway::stream_model_call(client, request, std::move(sink));
  co_return out;
}

}  // namespace

// The answer comes from the cancel state alone, not from which side of the race ended first, so a
// cancel that arrives together with the timer still counts. A system_error from the race is
// swallowed, since the state read afterwards decides.
asio::awaitable<bool> race_retry_sleep(CancelReceiver cancel, std::chrono::milliseconds pause) {
  if (cancel.settled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(pause);
  auto slept = timer.async_wait(asio::use_awaitable);
  auto cancelled = window::wait_cancel_signal(cancel);
  try {
    co_await (std::move(cancelled) || std::move(slept));
  } catch (const boost::system::system_error&) {
  }
  co_return !cancel.settled();
}

asio::awaitable<ModelCallResult> model_call_step(const ModelCallSettings& settings,
                                                 CancelReceiver cancel, std::string turn_id,
                                                 nimbusway::ModelCallRequest request) {
  std::size_t next_pause = 0;
  for (;;) {
    if (cancel.settled()) co_return ModelCallCancelled{};
    bool streamed = false;
    auto sink = [&streamed, hub = settings.hub, &turn_id](std::string_view delta) {
      // Once a delta is out, another attempt could show the person the same text twice, so this
      // flag rules out a retry.
      streamed = true;
      hub->emit(core::AssistantEvent{turn_id, core::assistant_event::Text{std::string(delta)}});
    };
    auto call = call_once(*settings.client, request, sink);
    auto cancelled = window::wait_cancel_signal(cancel);
    auto raced = co_await (std::move(cancelled) || std::move(call));
    // A cancel seen at this point wins even over a finished reply.
    if (raced.index() == 0 || cancel.settled()) co_return ModelCallCancelled{};
    CallOutcome outcome = std::get<1>(std::move(raced));
    if (outcome) co_return std::move(*outcome);
    const nimbusway::NimbusWayError error = outcome.error();
    // Two pauses allow at most three attempts; an empty list allows one.
    if (!nimbusway::is_retryable(error) || streamed || next_pause >= settings.retry_pauses.size()) {
      co_return error;
    }
    const auto pause = settings.retry_pauses[next_pause++];
    kModelCallLog.warn(
        "assistant: model call failed, retrying",
        {{"error", error.text()}, {"pause_ms", static_cast<std::uint64_t>(pause.count())}});
    const bool elapsed = co_await race_retry_sleep(cancel, pause);
    if (!elapsed) co_return ModelCallCancelled{};
  }
}

}  // namespace assistant::turn
