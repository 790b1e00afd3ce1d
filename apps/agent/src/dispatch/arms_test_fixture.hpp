#pragma once
// Test support for the router and its arms: an agent state over a real agent.db, prefs.json,
// keystore and outbox in a temporary folder, and a blocking call into dispatch::dispatch.
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log_captures.hpp"
#include "base/runtime.hpp"
#include "core/adaptive_rules.hpp"
#include "core/agent_state.hpp"
#include "core/agent_state_fixture.hpp"
#include "core/db_test_fixture.hpp"
#include "core/job_tracker.hpp"
#include "dispatch/router.hpp"

namespace dispatch::testing {

// An agent state as the start-up builds it, as far as its services need no peer: the data
// folder's paths under `dir`, prefs, a keystore, the log ring, agent.db, the runtime, the print
// jobs' tracker and the adaptive rules. A test adds the services over peers it needs (the preset
// store, the printer controller, slicing, the cloud clients).
inline std::shared_ptr<core::AgentState> make_agent_state(const std::filesystem::path& dir,
                                                          base::Runtime& runtime) {
  auto state = core::testing::agent_state_under(dir);
  state->log_captures = std::make_shared<base::LogCaptures>(200);
  state->runtime = &runtime;
  state->job_tracker = std::make_shared<core::JobTracker>();
  state->adaptive_rules = std::make_shared<core::AdaptiveRuleRegistry>();
  return state;
}

class ArmsTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = make_agent_state(dir_.path(), runtime_); }

  // The router's outcome, as the session would get it.
  server::DispatchResult call(const std::string& method, nlohmann::json params = nlohmann::json()) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io, dispatch::dispatch(state_, server::CallContext{}, method, std::move(params)),
        boost::asio::use_future);
    io.run();
    return future.get();
  }

  // The result of a call that must succeed.
  nlohmann::json ok(const std::string& method, nlohmann::json params = nlohmann::json()) {
    auto r = call(method, std::move(params));
    EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error().message());
    return r ? *r : nlohmann::json();
  }

  // Runs a statement on the shared connection.
  void sql(const std::string& statement) { state_->db->lock()->execute_batch(statement); }

  db::testing::TempDir dir_;
  // Its blocking pool serves the arms that await one; calls themselves run on call()'s io_context.
  base::Runtime runtime_{1, 2, 1};
  std::shared_ptr<core::AgentState> state_;
};

// "code message" of a failed call, or "ok" when it succeeded.
inline std::string outcome(const server::DispatchResult& r) {
  if (r) return "ok";
  return std::to_string(r.error().code()) + " " + r.error().message();
}

}  // namespace dispatch::testing
