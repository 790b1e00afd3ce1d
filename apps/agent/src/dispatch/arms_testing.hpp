#pragma once
// Test support for the router and its arms: a whole agent state over a real agent.db, prefs.json,
// keystore, preset store and outbox in a temporary folder, and a blocking call into
// dispatch::dispatch.
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "core/db_testing.hpp"
#include "dispatch/router.hpp"
#include "main/state_testing.hpp"
#include "server/rpc_error.hpp"
#include "state/agent_state.hpp"
#include "support/call_corpus.hpp"

namespace dispatch::testing {

// An agent state as the start-up builds it (main/state_testing.hpp): every service, over a data
// folder under `dir`, with the cloud clients on a closed loopback port. A test replaces a service
// over a peer it fakes (slicing over a fake runner, the cloud clients over a fake cloud).
inline std::shared_ptr<core::AgentState> make_agent_state(const std::filesystem::path& dir,
                                                          base::Runtime& runtime) {
  return startup::testing::whole_state(dir, runtime);
}

// The outcome of a call as the session answers it: a failure thrown out of the router is mapped
// by the session's own mapping.
inline server::DispatchResult answered(std::future<server::DispatchResult> future) {
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(server::rpc_error_from_failure(e));
  }
}

// A call through the router and its outcome, in the call corpus when one is being recorded.
inline server::DispatchResult recorded(const std::string& method, const nlohmann::json& params,
                                       server::DispatchResult outcome) {
  if (!support::corpus::corpus_file().empty()) {
    support::corpus::record("call", 0, method + " " + params.dump());
    support::corpus::record(
        "outcome", 0,
        outcome ? outcome->dump()
                : std::to_string(outcome.error().code()) + " " + outcome.error().message());
  }
  return outcome;
}

class ArmsTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = make_agent_state(dir_.path(), runtime_); }

  // The router's outcome, as the session answers it.
  server::DispatchResult call(const std::string& method, nlohmann::json params = nlohmann::json()) {
    const nlohmann::json sent = params;
    boost::asio::io_context io;
    auto future =
        base::spawn(boost::asio::make_strand(io),
                    dispatch::dispatch(state_, server::CallContext{}, method, std::move(params)),
                    boost::asio::use_future);
    io.run();
    return recorded(method, sent, answered(std::move(future)));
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
