// Whole turns against the NimbusWay fake, with the test playing the slicer window.
#include "assistant/turn/turn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "assistant/turn/turn_fixture.hpp"
#include "base/ulid.hpp"
#include "record/json.hpp"

namespace assistant::turn {
namespace {

namespace asio = boost::asio;
namespace ev = core::assistant_event;
using json = nlohmann::json;
using support::FakeNimbusWay;

TEST_F(TurnTest, APlainTurn) {
  script({FakeNimbusWay::sse({delta_frame("Hel"), delta_frame("lo"), done_frame("stop")})});
  auto events = run(send("t1", "привет"));
  ASSERT_EQ(events.size(), 4u);
  const auto& req = std::get<ev::ToolRequest>(events[0].body);
  EXPECT_EQ(req.name, "window.scene_state");
  EXPECT_EQ(req.args, json::object());
  EXPECT_TRUE(base::is_ulid(req.call_id));
  EXPECT_EQ(std::get<ev::Text>(events[1].body).delta, "Hel");
  EXPECT_EQ(std::get<ev::Text>(events[2].body).delta, "lo");
  EXPECT_EQ(record::to_compact(core::to_value(events[3])),
            R"({"added":[],"kind":"finished","messages":[{"content":"привет","role":"user"},)"
            R"({"content":"Hello","role":"assistant"}],"summary":"Hello","turn_id":"t1",)"
            R"("unverified":false,"unverified_reasons":[]})");
  auto sent = model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer the-token");
  EXPECT_EQ(record::to_compact(*record::parse(sent[0].body)),
            R"({"context":{"locale":null,"scene":{"objects":[]}},"messages":[{"content":"привет","role":"user"}],"stream":true,"turn_id":"t1"})");
  // The turn is over: its id is free again.
  EXPECT_TRUE(hub_->begin_turn("t1", "t1"));
}

TEST_F(TurnTest, SignedOutAsksNeitherWindowNorModel) {
  signed_in_ = false;
  auto events = run(send("t1", "привет"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(record::to_compact(core::to_value(events[0])),
            R"({"code":"not_signed_in","kind":"failed","message":"not signed in to Vantrel",)"
            R"("messages":[{"content":"привет","role":"user"}],"turn_id":"t1"})");
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(TurnTest, SceneFailures) {
  auto failed = run(send("t1", "x"), [&](const ev::ToolRequest& r) {
    hub_->deliver_tool_result("t1", r.call_id, std::string("окно не сообщило причину ошибки"));
  });
  const auto& f = std::get<ev::Failed>(failed.back().body);
  EXPECT_EQ(f.code, core::AssistantFailureCode::Window);
  EXPECT_EQ(f.message, "could not read the scene: окно не сообщило причину ошибки");
  auto cancelled = run(send("t2", "x"), [&](const ev::ToolRequest& r) {
    hub_->deliver_tool_result("t2", r.call_id, std::string("turn cancelled"));
  });
  EXPECT_EQ(core::kind_name(cancelled.back()), "cancelled");
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(TurnTest, RejectedCallsGoBackUntilTheBudgetIsUsed) {
  script({FakeNimbusWay::sse({tool_call_frame("c", "nope", "{}"), done_frame("tool_calls")})});
  auto events = run(send("t1", "x"));
  const auto& f = std::get<ev::Failed>(events.back().body);
  EXPECT_EQ(f.code, core::AssistantFailureCode::StepLimit);
  EXPECT_EQ(f.message, "stopped after 40 model calls in one turn");
  auto sent = model_requests();
  ASSERT_EQ(sent.size(), 40u);
  auto second = *record::parse(sent[1].body);
  const auto& last = second["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["content"].get<std::string>().rfind(
                R"({"error":"unknown tool \"nope\"; available tools: place_parts, )", 0),
            0u);
}

TEST_F(TurnTest, TwoLengthCutsInARow) {
  script({FakeNimbusWay::sse({delta_frame("a"), done_frame("length")})});
  auto events = run(send("t1", "x"));
  const auto& f = std::get<ev::Failed>(events.back().body);
  EXPECT_EQ(f.code, core::AssistantFailureCode::Provider);
  EXPECT_EQ(f.message, "the model reply was too long twice in a row");
  auto sent = model_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(record::to_compact((*record::parse(sent[1].body))["messages"].back()),
            R"({"content":"Ответ обрезан по длине. Отправь план короче","role":"user"})");
}

TEST_F(TurnTest, AQuestionKeepsTheCycleOpen) {
  script({FakeNimbusWay::sse(
      {tool_call_frame("a", "ask_user", R"({"question":"Какой?","options":["20","30"]})"),
       tool_call_frame("s", "slice", "{}"), done_frame("tool_calls")})});
  auto events = run(send("t1", "x"));
  const auto& q = std::get<ev::Question>(events.back().body);
  EXPECT_EQ(q.question, "Какой?");
  EXPECT_EQ(q.cycle_id, "t1");
  EXPECT_EQ(q.messages.back()["tool_call_id"], "s");
  EXPECT_EQ(q.messages.back()["content"], R"({"error":"not executed: the turn stopped to ask the person"})");
  // The answer to the question resumes the cycle with its model calls.
  EXPECT_EQ(hub_->resume_cycle("t1").model_calls, 1u);
}

TEST_F(TurnTest, AStepToolAsksTheWindow) {
  script({FakeNimbusWay::sse({tool_call_frame("s", "slice", R"({"plate":2})"),
                              done_frame("tool_calls")}),
          FakeNimbusWay::sse({tool_call_frame("f", "finish", R"({"summary":"done"})"),
                              done_frame("tool_calls")})});
  std::vector<json> window_args;
  auto events = run(send("t1", "x"), [&](const ev::ToolRequest& r) {
    window_args.push_back(r.args);
    hub_->deliver_tool_result("t1", r.call_id,
                              r.name == "window.slice" ? json{{"sliced", true}}
                                                       : json{{"objects", json::array()}});
  });
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.emplace_back(core::kind_name(e));
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_request", "step", "tool_request", "step",
                                             "finished"}));
  const auto& running = std::get<ev::Step>(events[1].body);
  EXPECT_EQ(running.label, "slice");
  EXPECT_EQ(running.step_id, "s1");
  EXPECT_EQ(std::get<ev::ToolRequest>(events[2].body).name, "window.slice");
  // The window slices the project as it stands: the call's arguments are not passed on.
  EXPECT_EQ(window_args.back(), json::object());
  EXPECT_EQ(std::get<ev::Step>(events[3].body).state, core::AssistantStepState::Done);
  const auto& done = std::get<ev::Finished>(events.back().body);
  EXPECT_EQ(done.summary, "done");
  EXPECT_EQ(done.messages[2]["content"], R"({"sliced":true})");
}

}  // namespace
}  // namespace assistant::turn
