#pragma once
// Whole turns in process for tests: the NimbusWay fake replays scripted model replies (one per
// request, the last one for every further request) and a window script answers the turn's
// window requests as the slicer window would.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "assistant/turn/cloud_testing.hpp"
#include "assistant/turn/turn.hpp"
#include "base/broadcast_testing.hpp"
#include "base/spawn.hpp"
#include "record/json.hpp"

namespace assistant::turn {

inline std::string tool_call_frame(const std::string& id, const std::string& name,
                                   const std::string& args) {
  return support::FakeNimbusWay::tool_call_frame(id, name, args);
}
inline std::string done_frame(const std::string& reason) {
  return support::FakeNimbusWay::done_frame(reason);
}
inline std::string delta_frame(const std::string& text) {
  return support::FakeNimbusWay::delta_frame(text);
}
inline support::TestHttpScript tool_reply(
    const std::vector<std::pair<std::string, std::string>>& calls,
    const std::string& done = R"({"finish_reason":"tool_calls"})") {
  return support::FakeNimbusWay::tool_calls_reply(calls, done);
}

class TurnTest : public CloudFixture {
 protected:
  using Window = std::function<void(const core::assistant_event::ToolRequest&)>;

  TurnSettings settings() {
    return TurnSettings{
        .model_retry_pauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(30)},
        .hub = hub_,
        .cloud = client_,
        .session_stored =
            [this] {
              checked_on_ = std::this_thread::get_id();
              return signed_in_;
            },
        .blocking = blocking_};
  }
  // Runs the turn; `window` answers each tool request (the scene with {"objects":[]} when
  // unset). Returns the turn's events up to and including the final one.
  std::vector<core::AssistantEvent> run(requests::SendParams params, Window window = {}) {
    auto rx = hub_->subscribe();
    auto cancel = hub_->begin_turn(params.turn_id, params.cycle_id.value_or(params.turn_id));
    EXPECT_TRUE(cancel);
    base::spawn(boost::asio::make_strand(io_), run_turn(settings(), std::move(params), *cancel),
                boost::asio::detached);
    std::vector<core::AssistantEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      auto got = base::next_value(rx, left);
      if (!got) break;
      out.push_back(std::move(*got));
      const auto kind = core::kind_name(out.back());
      if (kind == "tool_request") {
        const auto& req = std::get<core::assistant_event::ToolRequest>(out.back().body);
        if (window) {
          window(req);
        } else {
          hub_->deliver_tool_result(out.back().turn_id, req.call_id,
                                    nlohmann::json{{"objects", nlohmann::json::array()}});
        }
      }
      if (kind != "text" && kind != "step" && kind != "tool_request") break;
    }
    return out;
  }
  static requests::SendParams send(std::string turn_id, std::string text) {
    requests::SendParams p;
    p.turn_id = std::move(turn_id);
    p.text = std::move(text);
    return p;
  }
  // The messages of each model request the fake received.
  std::vector<nlohmann::json> request_messages_sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : model_requests()) out.push_back((*record::parse(r.body))["messages"]);
    return out;
  }
  bool signed_in_ = true;
  boost::asio::thread_pool* blocking_ = nullptr;
  // Where the sign-in check last ran.
  std::thread::id checked_on_;
};

// A window answering each method from a table (the scene when the table has no entry), and
// keeping what it was asked.
struct ScriptedWindow {
  std::shared_ptr<hub::AssistantHub> hub;
  std::string turn_id;
  std::map<std::string, std::function<ToolAnswer(const nlohmann::json&)>> answers;
  std::vector<core::assistant_event::ToolRequest> seen;

  void operator()(const core::assistant_event::ToolRequest& r) {
    seen.push_back(r);
    auto it = answers.find(r.name);
    ToolAnswer answer = it == answers.end()
                            ? ToolAnswer(nlohmann::json{{"objects", nlohmann::json::array()}})
                            : it->second(r.args);
    hub->deliver_tool_result(turn_id, r.call_id, std::move(answer));
  }
};

}  // namespace assistant::turn
