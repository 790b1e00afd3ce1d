#pragma once
// A deliberate failure, for the tests that follow a panic from its cause to the uploaded report.
// The shipped agent has none: failure_trigger() answers null and the method is unknown. The
// test executable vantrel-slicer-agent-testfail links tests/support/failure_trigger.cpp, whose
// definitions of failure_trigger() and wait_on_main_thread() take the place of the ones in
// failure_trigger.cpp (both live in one object, so the linker takes both or neither).
#include <future>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::errors {

inline constexpr std::string_view kFailureTriggerMethod = "agent.errors.test_fail";

using FailureTrigger = boost::asio::awaitable<server::DispatchResult> (*)(
    std::shared_ptr<core::AgentState> state, nlohmann::json params);

FailureTrigger failure_trigger();

// The main thread's wait for the console interrupt once the agent is ready. The shipped agent
// only waits; the test executable also lets its trigger make the main thread fail here.
void wait_on_main_thread(std::future<void>& interrupted);

}  // namespace dispatch::cloud::errors
