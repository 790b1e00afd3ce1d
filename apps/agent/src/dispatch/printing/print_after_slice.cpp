#include "dispatch/printing/print_after_slice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "dispatch/printing/print_submit.hpp"
#include "printer/controller.hpp"
#include "requests/print_params.hpp"

namespace dispatch::printing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The receiver and the timer the task sleeps on; a send on the channel cancels the sleep.
struct Follower {
  base::Receiver<core::SliceEvent> events;
  asio::steady_timer wake;
  Follower(base::Receiver<core::SliceEvent> rx, asio::any_io_executor executor)
      : events(std::move(rx)), wake(executor) {}
};

// The completed event's G-code path, once the job has ended; none for a job that did not
// complete with one (or when the channel closed first).
asio::awaitable<std::optional<std::string>> wait_for_gcode(const core::AgentState& state,
                                                           std::shared_ptr<Follower> follower,
                                                           const std::string& slice_job_id) {
  auto executor = co_await asio::this_coro::executor;
  std::weak_ptr<Follower> weak = follower;
  follower->events.set_waker([weak, executor] {
    asio::post(executor, [weak] {
      if (auto f = weak.lock()) f->wake.cancel();
    });
  });
  for (;;) {
    auto got = follower->events.try_recv();
    if (got.status == base::RecvStatus::Closed) co_return std::nullopt;
    if (got.status == base::RecvStatus::Lagged) {
      // The job's end may be among the missed events: its record says whether it has ended.
      auto job = state.slicing->status(slice_job_id);
      if (!job || job->state == record::SliceJobState::Slicing) continue;
      if (job->state == record::SliceJobState::Completed) co_return job->gcode_path;
      co_return std::nullopt;
    }
    if (got.status == base::RecvStatus::Value) {
      const json& event = got.value->value;
      if (!event.is_object() || event.value("job_id", "") != slice_job_id) continue;
      const std::string job_state = event.value("state", "");
      if (job_state == "slicing") continue;
      if (job_state != "completed") co_return std::nullopt;
      auto path = event.find("gcode_path");
      if (path == event.end() || !path->is_string()) co_return std::nullopt;
      co_return path->get<std::string>();
    }
    // The waker posts onto this task's strand, so a send after the empty receive ends the sleep.
    follower->wake.expires_after(std::chrono::seconds(1));
    co_await follower->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

slicing::PrintOutcome print_outcome(const print_submit::Submitted& submitted) {
  if (!submitted) return slicing::PrintOutcome::failure(submitted.error().message());
  return slicing::PrintOutcome::job(submitted->id);
}

asio::awaitable<void> print_after_slice(std::shared_ptr<core::AgentState> state,
                                        std::string slice_job_id, std::string printer_id,
                                        std::vector<std::string> preset_ids,
                                        base::Receiver<core::SliceEvent> events) {
  auto follower = std::make_shared<Follower>(std::move(events), co_await asio::this_coro::executor);
  auto gcode = co_await wait_for_gcode(*state, follower, slice_job_id);
  follower->events.clear_waker();
  if (!gcode) co_return;
  // No start key (the print starts after the upload) and no remote name (the file keeps its
  // own). Made by the agent itself, so no caller kind applies.
  requests::PrintSubmitParams params;
  params.printer_id = std::move(printer_id);
  params.gcode_path = std::move(*gcode);
  params.preset_ids = std::move(preset_ids);
  auto submitted = co_await print_submit::submit(state, std::nullopt, std::move(params));
  // A refusal is told through the slice job's print_error alone.
  auto outcome = print_outcome(submitted);
  (void)state->slicing->record_print_outcome(slice_job_id, std::move(outcome));
}

void spawn_print_after_slice(std::shared_ptr<core::AgentState> state, std::string slice_job_id,
                             std::string printer_id, std::vector<std::string> preset_ids,
                             base::Receiver<core::SliceEvent> events) {
  auto strand = asio::make_strand(state->runtime->io());
  auto id = slice_job_id;
  base::spawn(strand,
              print_after_slice(std::move(state), std::move(slice_job_id), std::move(printer_id),
                                std::move(preset_ids), std::move(events)),
              [id](std::exception_ptr failure) {
                if (failure) {
                  base::log::error("print after slicing failed",
                                   {{"e", base::chain_text(failure)}, {"slice_job_id", id}});
                }
              });
}

}  // namespace dispatch::printing
