#pragma once
// A deliberate failure, for the tests that follow a panic from its cause to the uploaded report.
// The shipped agent has none: failure_trigger() answers null and the method is unknown. The
// test executable vantrel-slicer-agent-testfail links tests/support/failure_trigger.cpp, whose
// definition of failure_trigger() takes the place of the one in failure_trigger.cpp.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::errors {

inline constexpr std::string_view kFailureTriggerMethod = "agent.errors.test_fail";

using FailureTrigger = boost::asio::awaitable<server::DispatchResult> (*)(
    std::shared_ptr<core::AgentState> state, nlohmann::json params);

FailureTrigger failure_trigger();

}  // namespace dispatch::errors
