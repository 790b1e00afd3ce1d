// The failure trigger of vantrel-slicer-agent-testfail: agent.errors.test_fail logs a line that
// carries an e-mail address (which no report may show) and then fails where the params ask:
//   {"text": what the failure says, "in": "handler" | "task" | "job" | "terminate" | "main"}
// "handler" throws out of the handler, "task" from a detached task (the call answers at once),
// "job" from a blocking job the handler awaits, "terminate" ends the process, "main" throws on
// the main thread, where it waits for the console interrupt (the process exits with 101).
#include "dispatch/cloud/failure_trigger.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/spawn.hpp"
#include "server/rpc_error.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::errors {
namespace {

// The failure handed to the main thread, which looks for it while it waits.
std::mutex g_main_failure_mutex;
std::optional<std::string> g_main_failure;

boost::asio::awaitable<void> failing_task(std::string text) {
  throw std::runtime_error(text);
  co_return;
}

boost::asio::awaitable<server::DispatchResult> fire(std::shared_ptr<core::AgentState> state,
                                                    nlohmann::json params) {
  const std::string text = params.is_object() ? params.value("text", "test failure") : "";
  const std::string in = params.is_object() ? params.value("in", "handler") : "handler";
  base::log::info("failure trigger", {{"user", "bob@example.com"}, {"in", in}});
  if (in == "handler") throw std::runtime_error(text);
  if (in == "terminate") std::terminate();
  if (in == "main") {
    {
      std::lock_guard lock(g_main_failure_mutex);
      g_main_failure = text;
    }
    co_return nlohmann::json{{"fired", true}};
  }
  if (in == "task") {
    base::TaskExecutor ex = co_await base::this_task_executor();
    base::spawn(ex, failing_task(text), base::panic::detached("failure trigger"));
    co_return nlohmann::json{{"fired", true}};
  }
  if (in == "job" && state->runtime != nullptr) {
    auto work = [text]() -> int { throw std::runtime_error(text); };
    co_await base::run_blocking(*state->runtime, work);
  }
  co_return std::unexpected(server::RpcError::invalid_params("unknown place: " + in));
}

}  // namespace

FailureTrigger failure_trigger() { return &fire; }

void wait_on_main_thread(std::future<void>& interrupted) {
  while (interrupted.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    std::lock_guard lock(g_main_failure_mutex);
    if (g_main_failure) throw std::runtime_error(*g_main_failure);
  }
}

}  // namespace dispatch::cloud::errors
