#include "dispatch/printing/print_control.hpp"

#include "base/error.hpp"
#include "core/db.hpp"
#include "core/job_tracker.hpp"
#include "core/jobs.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "print_jobs/current.hpp"
#include "print_jobs/events.hpp"
#include "print_jobs/transitions.hpp"
#include "printer/controller.hpp"
#include "printer/moonraker.hpp"
#include "requests/print_params.hpp"

namespace dispatch::printing::print_control {

using ::print_jobs::outer_message;
using ::print_jobs::record_job_transition;
namespace {

namespace asio = boost::asio;
using jobs::JobState;

std::optional<jobs::PrintJobRecord> find_job(core::AgentState& state, const std::string& id,
                                             RpcError& error) {
  try {
    auto conn = state.db->lock();
    auto job = jobs::get_job(*conn, id);
    if (!job) error = RpcError::not_found(id);
    return job;
  } catch (const std::exception& e) {
    error = internal_error(e);
    return std::nullopt;
  }
}

std::optional<printer::moonraker::MoonrakerAdapter> find_adapter(core::AgentState& state,
                                                                 const std::string& printer_id) {
  if (!state.printer_controller->is_connected(printer_id)) {
    return std::nullopt;
  }
  try {
    return state.printer_controller->adapter(printer_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

enum class Command { Pause, Resume };

asio::awaitable<DispatchResult> steer(std::shared_ptr<core::AgentState> state,
                                      nlohmann::json params, Command command) {
  auto p = read_params<requests::PrintJobIdParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  RpcError error = RpcError::internal("");
  auto job = find_job(*state, p->job_id, error);
  if (!job) co_return std::unexpected(error);
  const JobState required = command == Command::Pause ? JobState::Printing : JobState::Paused;
  if (job->state != required) {
    co_return std::unexpected(
        RpcError::internal("job is not in " + std::string(jobs::to_string(required)) +
                           " state (got " + std::string(jobs::to_string(job->state)) + ")"));
  }
  auto adapter = find_adapter(*state, job->printer_id);
  if (!adapter) {
    co_return std::unexpected(
        RpcError::internal("printer " + job->printer_id + " is not connected"));
  }
  // Another print than the job's runs on the printer: the job's own ended, and the call answers
  // as for the state it ended in.
  if (!::print_jobs::is_current_print(*state, *job)) {
    auto settled = co_await ::print_jobs::settle_not_current(state, *job);
    if (!settled) co_return std::unexpected(RpcError::internal(settled.error()));
    co_return std::unexpected(
        RpcError::internal("job is not in " + std::string(jobs::to_string(required)) +
                           " state (got " + std::string(jobs::to_string(settled->state)) + ")"));
  }
  std::optional<std::string> failure;
  try {
    if (command == Command::Pause) {
      co_await adapter->pause();
    } else {
      co_await adapter->resume();
    }
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  if (failure) co_return std::unexpected(RpcError::internal(*failure));
  // The job follows the printer's own pause and resume too: the watcher may have got there first.
  const JobState target = command == Command::Pause ? JobState::Paused : JobState::Printing;
  auto now = find_job(*state, p->job_id, error);
  if (!now || now->state != target) {
    record_job_transition(*state, job->id, job->printer_id, target);
  }
  co_return nlohmann::json{{"job_id", p->job_id}};
}

}  // namespace

asio::awaitable<DispatchResult> cancel(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::PrintJobIdParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  RpcError error = RpcError::internal("");
  auto job = find_job(*state, p->job_id, error);
  if (!job) co_return std::unexpected(error);
  const nlohmann::json answer{{"job_id", p->job_id}};
  // A finished job stays as it ended: the job store refuses the transition and the refusal is
  // logged, no event is sent, and the cancel still succeeds.
  if (jobs::is_final(job->state)) {
    record_job_transition(*state, job->id, job->printer_id, JobState::Canceled);
    co_return answer;
  }
  if (job->state == JobState::Printing || job->state == JobState::Paused) {
    // The printer first: a print it refused to stop is still running and stays recorded so.
    if (auto adapter = find_adapter(*state, job->printer_id)) {
      // The job's print is over when another one runs: it ends as that print did, and the
      // printer's current print is left alone.
      if (!::print_jobs::is_current_print(*state, *job)) {
        auto settled = co_await ::print_jobs::settle_not_current(state, *job);
        if (!settled) co_return std::unexpected(RpcError::internal(settled.error()));
        co_return answer;
      }
      std::optional<std::string> failure;
      try {
        co_await adapter->cancel();
      } catch (const std::exception& e) {
        failure = outer_message(e);
      }
      if (failure) co_return std::unexpected(RpcError::internal(*failure));
    }
    record_job_transition(*state, job->id, job->printer_id, JobState::Canceled);
    co_return answer;
  }
  // Not printing yet: the job's task stops its upload and never starts the print.
  state->job_tracker->cancel(job->id);
  record_job_transition(*state, job->id, job->printer_id, JobState::Canceled);
  co_return answer;
}

asio::awaitable<DispatchResult> pause(const Call& call) {
  std::shared_ptr<core::AgentState> state = call.state;
  nlohmann::json params = call.params;
  DispatchResult result = co_await steer(std::move(state), std::move(params), Command::Pause);
  co_return result;
}

asio::awaitable<DispatchResult> resume(const Call& call) {
  std::shared_ptr<core::AgentState> state = call.state;
  nlohmann::json params = call.params;
  DispatchResult result = co_await steer(std::move(state), std::move(params), Command::Resume);
  co_return result;
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.print.cancel"}, cancel},
    {{"agent.print.pause"}, pause},
    {{"agent.print.resume"}, resume},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printing::print_control
