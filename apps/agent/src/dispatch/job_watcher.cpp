/*
 * Turns each printer's stream of statuses into final job states. A waker set on the receiver cuts
 * the coroutine's wait short; the coroutine then drains the channel and hands each status to the
 * handler, which compares it with the printer's previous state and records the job's end. The
 * coroutine and the waker's cancel share one strand, so the timer and the remembered states need
 * no lock.
 */
#include "dispatch/job_watcher.hpp"

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "dispatch/print_job.hpp"
#include "printer/controller.hpp"

namespace dispatch {
namespace {

namespace asio = boost::asio;
using jobs::JobState;

struct Watcher {
  std::shared_ptr<core::AgentState> state;
  base::Receiver<core::PrinterStatusEvent> receiver;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer wake;
  std::map<std::string, std::string> last_state;

  Watcher(std::shared_ptr<core::AgentState> s, asio::io_context& io)
      : state(std::move(s)),
        receiver(state->events.printer_status.subscribe()),
        strand(asio::make_strand(io)),
        wake(strand) {}

  void handle(const nlohmann::json& status) {
    if (!status.is_object()) return;
    std::string printer_id = status.value("printer_id", "");
    std::string now = status.value("state", "");
    bool cancelled = status.value("print_cancelled", false);
    // The first status of a printer is only a baseline: there is no earlier state to have ended.
    auto [it, first] = last_state.try_emplace(printer_id, now);
    if (first) return;
    std::string before = std::exchange(it->second, now);
    // Only a direct step counts: printing, paused, idle gives Completed, while printing, offline,
    // idle gives nothing, since the state before idle is then offline.
    if (before != "printing" && before != "paused") return;
    std::optional<JobState> outcome;
    if (now == "idle") outcome = JobState::Completed;
    if (now == "error") outcome = cancelled ? JobState::Canceled : JobState::Failed;
    if (!outcome) return;
    auto& st = *state;
    // Held over the lookup and whichever write follows, so that no other holder of the mutex comes
    // between them.
    std::unique_lock<std::mutex> lock;
    if (st.job_tracker) lock = std::unique_lock(st.job_tracker->printing_mutex);
    auto job = find_active_printing_job(st, printer_id);
    if (!job) {
      // The print may be ours with its job not yet recorded printing: keep the end for it.
      if (st.job_tracker) st.job_tracker->note_unclaimed_end(printer_id, *outcome);
      return;
    }
    record_job_transition(st, job->id, printer_id, *outcome);
  }

  static asio::awaitable<void> run(std::shared_ptr<Watcher> self) {
    for (;;) {
      auto got = self->receiver.try_recv();
      switch (got.status) {
        case base::RecvStatus::Closed:
          co_return;
        case base::RecvStatus::Lagged:
          // Statuses were lost, so the remembered states may be stale: each printer starts again
          // from a baseline.
          self->last_state.clear();
          continue;
        case base::RecvStatus::Value:
          self->handle(got.value->value);
          continue;
        case base::RecvStatus::Empty:
          break;
      }
      // Wakers post onto this strand, so a send after the empty receive cancels this wait.
      self->wake.expires_after(std::chrono::seconds(1));
      co_await self->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

}  // namespace

void start_job_watcher(std::shared_ptr<core::AgentState> state) {
  if (!state->printer_controller) return;
  auto& io = *state->printer_controller->env().io;
  auto watcher = std::make_shared<Watcher>(state, io);
  std::weak_ptr<Watcher> weak = watcher;
  // The receiver belongs to the watcher, so a shared pointer in its waker would be a cycle that
  // keeps both alive.
  watcher->receiver.set_waker([weak] {
    if (auto w = weak.lock()) asio::post(w->strand, [weak] {
        if (auto w2 = weak.lock()) w2->wake.cancel();
      });
  });
  asio::co_spawn(watcher->strand, Watcher::run(watcher), [](std::exception_ptr failure) {
    if (failure) base::log::error("job watcher failed", {{"e", base::chain_text(failure)}});
  });
}

}  // namespace dispatch
