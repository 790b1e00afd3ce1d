// Whole turns against the NimbusWay fake, with the test playing the slicer window.
#include "assistant/turn/turn.hpp"

#include <chrono>
#include <fstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "assistant/download/client.hpp"
#include "assistant/turn/turn_testing.hpp"
#include "base/broadcast_testing.hpp"
#include "base/spawn.hpp"
#include "base/ulid.hpp"
#include "record/json.hpp"

namespace assistant::turn {
namespace {

namespace asio = boost::asio;
namespace ev = core::assistant_event;
using json = nlohmann::json;
using support::FakeNimbusWay;

// The model answers with text alone, so no tool call keeps the turn going: "Hel" and "lo" are
// passed on as they arrive, and joined they become both the assistant message and the summary.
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
  EXPECT_EQ(sent[0].header("authorization").value_or(""), "Bearer the-token");
  EXPECT_EQ(
      record::to_compact(*record::parse(sent[0].body)),
      R"({"context":{"locale":null,"scene":{"objects":[]}},"messages":[{"content":"привет","role":"user"}],"stream":true,"turn_id":"t1"})");
  // The turn is over: its id is free again.
  EXPECT_TRUE(hub_->begin_turn("t1", "t1"));
}

TEST_F(TurnTest, SignedOutAsksNeitherWindowNorModel) {
  signed_in_ = false;
  auto events = run(send("t1", "привет"));
  // The failure is the sole event, so no tool request went to the window; the person's message
  // still comes back in it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(record::to_compact(core::to_value(events[0])),
            R"({"code":"not_signed_in","kind":"failed","message":"not signed in to Vantrel",)"
            R"("messages":[{"content":"привет","role":"user"}],"turn_id":"t1"})");
  EXPECT_TRUE(model_requests().empty());
}

// The check may read and decrypt the keystore: it runs on the blocking pool, never on the
// io thread that runs the turn.
TEST_F(TurnTest, TheSignInCheckRunsOnTheBlockingPool) {
  asio::thread_pool pool(1);
  // settings() reads blocking_ when run builds the turn, so it has to be set first.
  blocking_ = &pool;
  script({FakeNimbusWay::sse({delta_frame("ok"), done_frame("stop")})});
  // The signed-out pass has to come first: its check that no model request was made would fail
  // once the signed-in pass has made one.
  for (const bool stored : {false, true}) {
    signed_in_ = stored;
    // Cleared so that the thread id left by the previous pass cannot satisfy the checks when this
    // pass never ran the sign-in check.
    checked_on_ = {};
    auto events = run(send(stored ? "in" : "out", "привет"));
    EXPECT_NE(checked_on_, std::thread::id{});
    EXPECT_NE(checked_on_, thread_.get_id());
    EXPECT_NE(checked_on_, std::this_thread::get_id());
    EXPECT_EQ(core::kind_name(events.back()), stored ? "finished" : "failed");
    if (!stored) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(std::get<ev::Failed>(events[0].body).message, "not signed in to Vantrel");
      EXPECT_TRUE(model_requests().empty());
    }
  }
  EXPECT_EQ(model_requests().size(), 1u);
  pool.join();
}

TEST_F(TurnTest, SceneFailures) {
  // A string handed to the hub is a failure, a json value is an answer; the failure's text ends up
  // in the message behind "could not read the scene".
  auto failed = run(send("t1", "x"), [&](const ev::ToolRequest& r) {
    hub_->deliver_tool_result("t1", r.call_id, std::string("окно не сообщило причину ошибки"));
  });
  const auto& f = std::get<ev::Failed>(failed.back().body);
  EXPECT_EQ(f.code, core::AssistantFailureCode::Window);
  EXPECT_EQ(f.message, "could not read the scene: окно не сообщило причину ошибки");
  // One string is special: "turn cancelled" ends the turn as cancelled and not as a failure of the
  // window.
  auto cancelled = run(send("t2", "x"), [&](const ev::ToolRequest& r) {
    hub_->deliver_tool_result("t2", r.call_id, std::string("turn cancelled"));
  });
  EXPECT_EQ(core::kind_name(cancelled.back()), "cancelled");
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(TurnTest, RejectedCallsGoBackUntilTheBudgetIsUsed) {
  // The single reply repeats for each request, so the model keeps calling the unknown tool until
  // the budget of 40 is used; a rejection does not end the turn by itself.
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
  // rfind with position 0 is a prefix test: the rest of the tool list is not compared, so it may
  // change without breaking this check.
  EXPECT_EQ(last["content"].get<std::string>().rfind(
                R"({"error":"unknown tool \"nope\"; available tools: place_parts, )", 0),
            0u);
}

TEST_F(TurnTest, TwoLengthCutsInARow) {
  // This reply repeats as well: the first cut adds a user message asking for a shorter plan and
  // the model is called again, the second cut ends the turn, hence two requests.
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
  // ask_user stops the turn, so the slice call behind it is not run. It still gets a tool answer,
  // which leaves no call in the kept messages without one.
  script({FakeNimbusWay::sse(
      {tool_call_frame("a", "ask_user", R"({"question":"Какой?","options":["20","30"]})"),
       tool_call_frame("s", "slice", "{}"), done_frame("tool_calls")})});
  auto events = run(send("t1", "x"));
  const auto& q = std::get<ev::Question>(events.back().body);
  EXPECT_EQ(q.question, "Какой?");
  EXPECT_EQ(q.cycle_id, "t1");
  EXPECT_EQ(q.messages.back()["tool_call_id"], "s");
  EXPECT_EQ(q.messages.back()["content"],
            R"({"error":"not executed: the turn stopped to ask the person"})");
  // The answer to the question resumes the cycle with its model calls.
  EXPECT_EQ(hub_->resume_cycle("t1").model_calls, 1u);
}

TEST_F(TurnTest, AStepToolAsksTheWindow) {
  script({FakeNimbusWay::sse(
              {tool_call_frame("s", "slice", R"({"plate":2})"), done_frame("tool_calls")}),
          FakeNimbusWay::sse({tool_call_frame("f", "finish", R"({"summary":"done"})"),
                              done_frame("tool_calls")})});
  std::vector<json> window_args;
  auto events = run(send("t1", "x"), [&](const ev::ToolRequest& r) {
    window_args.push_back(r.args);
    hub_->deliver_tool_result(
        "t1", r.call_id,
        r.name == "window.slice" ? json{{"sliced", true}} : json{{"objects", json::array()}});
  });
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.emplace_back(core::kind_name(e));
  // The step is shown running before the window is asked and done after it has answered; finish is
  // a tool call too but shows no step of its own.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"tool_request", "step", "tool_request", "step", "finished"}));
  const auto& running = std::get<ev::Step>(events[1].body);
  EXPECT_EQ(running.label, "slice");
  EXPECT_EQ(running.step_id, "s1");
  EXPECT_EQ(std::get<ev::ToolRequest>(events[2].body).name, "window.slice");
  // The window slices the project as it stands: the call's arguments are not passed on.
  EXPECT_EQ(window_args.back(), json::object());
  EXPECT_EQ(std::get<ev::Step>(events[3].body).state, core::AssistantStepState::Done);
  const auto& done = std::get<ev::Finished>(events.back().body);
  EXPECT_EQ(done.summary, "done");
  // Index 0 is the person's message, 1 the assistant's call and 2 the window's answer to it.
  EXPECT_EQ(done.messages[2]["content"], R"({"sliced":true})");
}

}  // namespace
}  // namespace assistant::turn

namespace assistant::turn {
namespace {

class TurnIntakeTest : public TurnTest {
 protected:
  TurnIntakeTest() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a string literal.
    char tmpl[] = "/tmp/turn-intake-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TurnIntakeTest() override {
    // Joined before the directory is removed, so no job on the pool can still be using the files
    // in it.
    pool_.join();
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TurnSettings intake_settings() {
    TurnSettings s = settings();
    s.assistant_dir = dir_ / "assistant";
    s.blocking = &pool_;
    s.download_client = download::build_client(io_, s.download_limits);
    return s;
  }
  std::filesystem::path dir_;
  asio::thread_pool pool_{1};
};

TEST_F(TurnIntakeTest, TheNoteAndTheCheckedPicturesGoWithTheFirstRequest) {
  script({FakeNimbusWay::sse({delta_frame("ok"), done_frame("stop")})});
  {
    // The enclosing block closes the file, which flushes it before the turn reads it. Its 84 bytes
    // are the 80-byte header and a triangle count of zero.
    std::ofstream f(dir_ / "b.stl", std::ios::binary);
    f << std::string(80, ' ') << std::string(4, '\0');  // an empty binary STL
  }
  auto params = send("t1", "собери");
  // The declared type is not what goes out: the second attachment is declared JPEG and is sent as
  // PNG. The third is refused and becomes a warning, named "image 3" after its place among all
  // attachments, the file being the first.
  params.attachments = {
      requests::Attachment{requests::Attachment::Path{dir_ / "b.stl"}},
      requests::Attachment{requests::Attachment::Image{"image/jpeg", "iVBORw0KGgoAAAANSUhEUg=="}},
      requests::Attachment{requests::Attachment::Image{"image/png", "bm90IGFuIGltYWdl"}},
  };
  // Subscribed before the turn starts, so that none of its events is missed. run() does not fit
  // here because it builds the turn from settings(), without the intake directory and the download
  // client.
  auto rx = hub_->subscribe();
  auto cancel = hub_->begin_turn("t1", "t1");
  ASSERT_TRUE(cancel);
  base::spawn(asio::make_strand(io_), run_turn(intake_settings(), std::move(params), *cancel),
              asio::detached);
  for (;;) {
    auto got = base::next_value(rx);
    ASSERT_TRUE(got) << "the turn ended without its final event";
    const auto kind = core::kind_name(*got);
    if (kind == "tool_request") {
      hub_->deliver_tool_result("t1", std::get<ev::ToolRequest>(got->body).call_id,
                                json{{"objects", json::array()}});
    }
    if (kind != "text" && kind != "step" && kind != "tool_request") break;
  }
  auto sent = model_requests();
  ASSERT_EQ(sent.size(), 1u);
  const json body = *record::parse(sent[0].body);
  // The STL goes only as an entry in the note under the person's text, and the one accepted
  // picture follows as a content item of its own.
  EXPECT_EQ(
      record::to_compact(body["messages"][0]),
      R"J({"content":[{"text":"собери\n\nВложения:\n{\"parts\":[{\"kind\":\"stl\",\"name\":\"b\",)J"
      R"J(\"part_id\":\"p1\",\"size_mm\":null,\"source\":\"b.stl\"}],\"warnings\":[{\"kind\":\"unreadable\",)J"
      R"J(\"message\":\"not a PNG, JPEG or WebP picture\",\"name\":\"image 3\"}]}","type":"text"},)J"
      R"J({"image_url":{"url":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="},"type":"image_url"}],"role":"user"})J");
}

}  // namespace
}  // namespace assistant::turn
