// The assistant's RPC methods: parameter checks, the hub's refusals, who may answer a tool
// request, and a turn spawned by send.
#include "dispatch/assistant/assistant.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "assistant/hub.hpp"
#include "assistant/turn/execute.hpp"
#include "assistant/turn/guard.hpp"
#include "assistant/turn/ledger.hpp"
#include "assistant/turn/turn.hpp"
#include "base/broadcast_testing.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "core/db_testing.hpp"
#include "core/keystore.hpp"
#include "dispatch/router.hpp"
#include "identity/service.hpp"
#include "identity/tokens.hpp"
#include "identity/tokens_testing.hpp"
#include "main/state_testing.hpp"
#include "nimbusway/client.hpp"
#include "profile/settings/settings_schema.hpp"
#include "record/json.hpp"
#include "state/agent_state.hpp"
#include "support/fake_nimbusway.hpp"

namespace dispatch::assistant {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// Runs calls on a live runtime with its own threads, because a spawned turn has to go on after the
// call that started it has returned.
class AssistantDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    state_ = startup::testing::whole_state(dir_.path(), runtime_);
    hub_ = state_->assistant_hub;
  }
  // The threads are stopped and joined before the members go, so no turn is still using the state
  // or the folder while they are destroyed.
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }
  // Blocks the test's thread until the router has answered. params must be valid JSON, since the
  // parse result is dereferenced unchecked. The caller counts as the slicer window unless another
  // kind is given.
  server::DispatchResult call(std::string method, std::string params,
                              core::ClientKind kind = core::ClientKind::Ui) {
    return base::spawn(asio::make_strand(runtime_.io()),
                       dispatch::dispatch(state_, server::CallContext{kind}, std::move(method),
                                          *record::parse(params)),
                       asio::use_future)
        .get();
  }
  // Folds an outcome into one string, either "ok" and the compact JSON or the code and message, so
  // that one comparison covers both.
  std::string error(server::DispatchResult r) {
    return r ? "ok " + record::to_compact(*r)
             : std::to_string(r.error().code()) + " " + r.error().message();
  }

  // Declared first and so destroyed last: the state and the hub hold on to things that belong to
  // this runtime.
  base::Runtime runtime_{1, 1, 1};
  db::testing::TempDir dir_;
  std::shared_ptr<core::AgentState> state_;
  std::shared_ptr<::assistant::hub::AssistantHub> hub_;
};

// Each send here must fail before a turn is spawned, with the exact text the caller would see.
TEST_F(AssistantDispatchTest, RefusedSends) {
  // Each letter takes two bytes, so the id is 64 characters but 128 bytes long; a limit counted in
  // bytes would refuse it.
  std::string ya;
  for (int i = 0; i < 64; ++i) ya += "я";
  auto hub = hub_;
  // Holds t2 as a running turn and cycle, for the case below where the new turn t3 names t2 as its
  // cycle.
  ASSERT_TRUE(hub->begin_turn("t2", "t2"));
  ASSERT_TRUE(hub->begin_turn(ya, ya));  // a valid id: taken, so the check passed first
  // The first cases cover the length limit from both sides: empty, and 65 characters against a
  // limit of 64. The last one puts a valid url before the bad path, so the check must go through
  // all attachments and not just the first.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"turn_id":"","text":"x"})", "-32602 invalid params: turn_id must be 1..=64 characters"},
      {R"({"turn_id":")" + std::string(65, 'a') + R"(","text":"x"})",
       "-32602 invalid params: turn_id must be 1..=64 characters"},
      {R"({"turn_id":"t","text":"x","cycle_id":""})",
       "-32602 invalid params: cycle_id must be 1..=64 characters"},
      {R"({"turn_id":")" + ya + R"(","text":"x"})",
       "-32602 invalid params: turn " + ya + " or its cycle " + ya + " is already running"},
      {R"({"turn_id":"t3","text":"x","cycle_id":"t2"})",
       "-32602 invalid params: turn t3 or its cycle t2 is already running"},
      {R"({"turn_id":"t","text":"x","attachments":[{"kind":"file"}]})",
       "-32602 invalid params: unknown variant `file`, expected one of `path`, `url`, `image`"},
      {R"({"turn_id":"t","text":"x","attachments":[{"kind":"url","url":"https://a.example/m.stl"},)"
       R"({"kind":"path","path":"/tmp/m.stl\u0000.txt"}]})",
       "-32602 invalid params: attachments.path holds a NUL character"},
  };
  for (const auto& [params, want] : cases)
    EXPECT_EQ(error(call("agent.assistant.send", params)), want);
  // A misspelt name inside the namespace gets -32601 from the table's fallback and never reaches a
  // handler.
  EXPECT_EQ(error(call("agent.assistant.sned", "{}")),
            "-32601 not implemented: agent.assistant.sned");
}

// Follows one tool request through a refused answer, an accepted one and a repeated one, then
// cancels its turn while it runs and again after its end.
TEST_F(AssistantDispatchTest, OnlyTheWindowAnswersAndCancelFreesTheTurn) {
  auto hub = hub_;
  auto cancel = hub->begin_turn("t2", "t2");
  // Opens the request c1 on the hub directly, so that an answer has something to settle without a
  // model or a real turn.
  auto answer = hub->request_tool("t2", "c1", "window.scene_state", json::object());
  ASSERT_TRUE(answer);
  // Reports a failure without an error text, which makes the handler fill in its own default
  // reason.
  const std::string result = R"({"turn_id":"t2","call_id":"c1","ok":false})";
  EXPECT_EQ(error(call("agent.assistant.tool_result", result, core::ClientKind::Mcp)),
            "-32602 invalid params: only the slicer window answers tool requests");
  // The refused answer must leave the request open; otherwise the window's answer after it would
  // not be accepted.
  EXPECT_FALSE(answer->settled());
  EXPECT_EQ(error(call("agent.assistant.tool_result", result)), R"(ok {"accepted":true})");
  EXPECT_EQ(std::get<std::string>(*answer->take()), "окно не сообщило причину ошибки");
  // The same answer again: the request has been settled, so it is reported as not accepted, and
  // not as an error.
  EXPECT_EQ(error(call("agent.assistant.tool_result", result)), R"(ok {"accepted":false})");
  EXPECT_EQ(error(call("agent.assistant.cancel", R"({"turn_id":"t2"})")),
            R"(ok {"cancelled":true})");
  // Cancelling only raises the flag that the turn watches. The turn stays in the hub until
  // end_turn, which is why the test ends it itself before cancelling a second time.
  EXPECT_TRUE(cancel->cancelled());
  hub->end_turn("t2", std::nullopt);
  EXPECT_EQ(error(call("agent.assistant.cancel", R"({"turn_id":"t2"})")),
            R"(ok {"cancelled":false})");
}

// Runs the real measuring tool up to the point where it waits for the window, sends it an answer
// from the wrong kind of client and then one from the window, and reads from the ledger which of
// the two counted.
TEST_F(AssistantDispatchTest, AForgedAnswerChangesNothing) {
  namespace turn = ::assistant::turn;
  // Subscribed before the tool starts, so that its request event cannot be missed.
  auto rx = state_->events.assistant.subscribe();
  auto cancel = hub_->begin_turn("t1", "t1");
  ASSERT_TRUE(cancel);
  ::assistant::TurnLedger ledger;
  // Records a build of part a first, giving the measurement that follows a built part with the
  // object o1 to refer to.
  turn::ledger::record_build_answer(ledger, json{{"part_ref", "a"}, {"plan", json::object()}},
                                    json{{"part_ref", "a"},
                                         {"object_ids", {"o1"}},
                                         {"rejected_steps", json::array()},
                                         {"failed_steps", json::array()}});
  // Only the hub is set, as this tool is asked to do no more than put a question to the window and
  // take its answer.
  turn::TurnSettings settings{.hub = hub_};
  const profile::settings::SettingsSchema schema;
  const std::vector<turn::execute::MessagePart> parts;
  const std::string turn_id = "t1";
  turn::guard::StepReporter reporter(turn_id, *hub_);
  const turn::execute::ToolContext context{settings, schema, parts, turn_id, *cancel, reporter};
  const turn::ToolCall measure = turn::tool::MeasurePart{json{{"part_ref", "a"}}};
  auto running = base::spawn(asio::make_strand(runtime_.io()),
                             turn::execute::run_tool(measure, context, ledger), asio::use_future);
  // Waiting for the event ensures that the request is open before anyone answers it. It is also
  // the only source of the call_id, which the answers must repeat.
  auto asked = base::next_value(rx);
  ASSERT_TRUE(asked);
  const std::string call_id = std::get<core::assistant_event::ToolRequest>(asked->body).call_id;
  ASSERT_FALSE(call_id.empty());
  // The two answers differ only in the first size, 20 or 7, so the number found in the ledger
  // tells which one was taken.
  auto answer = [&](double x) {
    return record::to_compact(
        json{{"turn_id", "t1"},
             {"call_id", call_id},
             {"ok", true},
             {"result",
              {{"part_ref", "a"},
               {"size_mm", {x, 1, 1}},
               {"manifold", true},
               {"max_overhang_deg", 0},
               {"per_part",
                {{{"object_id", "o1"}, {"bodies", 1}, {"skipped_op_ids", json::array()}}}}}}});
  };
  // A passing measurement forged by another client is refused; the request waits on.
  EXPECT_EQ(error(call("agent.assistant.tool_result", answer(20), core::ClientKind::Mcp)),
            "-32602 invalid params: only the slicer window answers tool requests");
  // Had the forged answer been taken, the request would have ended with its 20 rather than the
  // 7 of the window's answer below.
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(error(call("agent.assistant.tool_result", answer(7))), R"(ok {"accepted":true})");
  // get waits for the tool to finish, so its writes to the ledger are complete before the ledger
  // is read.
  auto outcome = running.get();
  ASSERT_TRUE(std::holds_alternative<turn::execute::ToolResult>(outcome));
  EXPECT_EQ(ledger.parts.at("a").measurement->size_mm[0], 7);
  hub_->end_turn("t1", std::nullopt);
}

// Pins the values a turn runs with, both those turn_settings fills in and the defaults it leaves
// alone, so that a change to either shows up here.
TEST_F(AssistantDispatchTest, TurnSettingsAreTheProgramsOwn) {
  namespace window = ::assistant::window;
  state_->assistant_dir = "/data/Vantrel Ruridu/assistant";
  auto s = turn_settings(hub_, *state_);
  EXPECT_EQ(s.assistant_dir, state_->assistant_dir);
  // Two pauses, of 2 and then 6 seconds, compared as milliseconds because that is the type of the
  // field.
  EXPECT_EQ(s.model_retry_pauses, (std::vector<std::chrono::milliseconds>{
                                      std::chrono::seconds(2), std::chrono::seconds(6)}));
  EXPECT_EQ(s.download_limits.timeout, std::chrono::seconds(300));
  // 200 MiB, that is 209715200 bytes.
  EXPECT_EQ(s.download_limits.max_bytes, 200u * 1024 * 1024);
  EXPECT_EQ(s.download_limits.max_redirects, 5u);
  EXPECT_FALSE(s.download_limits.allow_http);
  const std::pair<window::WindowMethod, std::chrono::seconds> timeouts[] = {
      {window::WindowMethod::SceneState, std::chrono::seconds(15)},
      {window::WindowMethod::Slice, std::chrono::seconds(900)},
      {window::WindowMethod::ImportParts, std::chrono::seconds(300)},
      {window::WindowMethod::EditOperations, std::chrono::seconds(120)},
  };
  // The timeouts are stored by the numeric value of the method, so reordering the enum without the
  // array would show up as a wrong timeout for a named method.
  for (const auto& [method, want] : timeouts) {
    EXPECT_EQ(s.window_timeouts[static_cast<std::size_t>(method)], want)
        << window::method_name(method);
  }
  EXPECT_EQ(s.hub, hub_);
  EXPECT_NE(s.download_client, nullptr);
  // Compared by address: the turn must use the runtime's own blocking pool, not another one.
  EXPECT_EQ(s.blocking, &runtime_.blocking());
  // Each turn gets a copy of the agent's cloud client of its own.
  ASSERT_NE(s.cloud, nullptr);
  EXPECT_NE(s.cloud.get(), state_->nimbusway.get());
  // Replaces the agent's client to show that settings made afterwards take the new one, recognised
  // by its base URL.
  state_->nimbusway =
      std::make_shared<nimbusway::NimbusWayClient>("http://127.0.0.1:9/", nullptr, runtime_.io());
  auto first = turn_settings(hub_, *state_);
  auto second = turn_settings(hub_, *state_);
  ASSERT_NE(first.cloud, nullptr);
  EXPECT_NE(first.cloud.get(), state_->nimbusway.get());
  // Two turns started from the same state must not share a client either.
  EXPECT_NE(first.cloud, second.cloud);
  // The client drops the trailing slash it was given.
  EXPECT_EQ(first.cloud->base_url(), "http://127.0.0.1:9");
}

// Goes through send to the turn's final event, using the signed-out state so that no cloud is
// needed.
TEST_F(AssistantDispatchTest, SendSpawnsTheTurn) {
  auto rx = state_->events.assistant.subscribe();
  // Nobody is signed in: the turn ends signed out, having asked nobody.
  EXPECT_EQ(error(call("agent.assistant.send", R"({"turn_id":"t1","text":"привет"})")),
            R"(ok {"turn_id":"t1"})");
  const auto final_event = base::next_value(rx);
  ASSERT_TRUE(final_event);
  // The whole event is compared: the failure still carries the user's message back in messages, so
  // the text is not lost when the turn cannot run.
  EXPECT_EQ(record::to_compact(core::to_value(*final_event)),
            R"({"code":"not_signed_in","kind":"failed","message":"not signed in to Vantrel",)"
            R"("messages":[{"content":"привет","role":"user"}],"turn_id":"t1"})");
  // Ended: the id is accepted again.
  EXPECT_TRUE(hub_->begin_turn("t1", "t1"));
}

// Turns as the agent runs them: spawned by send on a context that several threads run, signed in,
// the cloud at a fake. The person cancels each turn at the very moment the model's reply comes.
class AssistantCancelRaceTest : public ::testing::Test {
 protected:
  // The runtime is started only at the end, once the session is stored and the cloud client
  // replaced, so no thread runs while the state is still being changed.
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder; a
    // folder left by an earlier process with the same id is removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("assistant_cancel_race_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    state_ = startup::testing::whole_state(dir_, runtime_);
    hub_ = state_->assistant_hub;
    // Signed in: a stored session whose id token names the user.
    ASSERT_TRUE(identity::save_tokens(*state_->keystore,
                                      identity::testing::hour_session("e30.eyJzdWIiOiJ1MSJ9.c2ln"))
                    .has_value());
    state_->nimbusway = std::make_shared<nimbusway::NimbusWayClient>(
        cloud_.base_url(), state_->identity, runtime_.io());
    runtime_.start();
  }
  // The folder is removed only after the threads have been joined, since a turn still running
  // could be using it.
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
    std::filesystem::remove_all(dir_);
  }
  server::DispatchResult send(const std::string& turn_id) {
    const std::string params = R"({"turn_id":")" + turn_id + R"(","text":"привет"})";
    // On a strand, as a connection's lane would run it.
    return base::spawn(asio::make_strand(runtime_.io()),
                       dispatch::dispatch(state_, server::CallContext{}, "agent.assistant.send",
                                          *record::parse(params)),
                       asio::use_future)
        .get();
  }
  static std::string error(server::DispatchResult r) {
    return r ? "ok " + record::to_compact(*r)
             : std::to_string(r.error().code()) + " " + r.error().message();
  }

  // First, so destroyed last: the clients in the state belong to its io context.
  base::Runtime runtime_{4, 2, 1};
  // A plain path, not a TempDir, so SetUp and TearDown create and remove the folder themselves.
  std::filesystem::path dir_;
  std::shared_ptr<core::AgentState> state_;
  std::shared_ptr<::assistant::hub::AssistantHub> hub_;
  // After the hub: its threads, which cancel the hub's turns, end first.
  support::FakeNimbusWay cloud_;
};

// Repeats the race over 30 turns, as either side may win in any one of them. What must hold each
// time is a single end, a free id and a single request to the cloud.
TEST_F(AssistantCancelRaceTest, ACancelArrivingWithTheReplyEndsTheTurnOnce) {
  auto reply = support::FakeNimbusWay::sse(
      {support::FakeNimbusWay::delta_frame("Hi"), support::FakeNimbusWay::done_frame("stop")});
  cloud_.script_turns(
      {[hub = hub_, reply](const support::TestHttpRequest& req, support::TestHttpResponder& out) {
        // The cancel comes from the fake server's thread just before it writes the reply, so the
        // two reach the turn almost together. The turn's id is read from the request body, which
        // lets one script serve all the turns.
        hub->cancel_turn((*record::parse(req.body))["turn_id"].get<std::string>());
        reply(req, out);
      }});
  // One subscription serves all turns. A second final event from a turn would be read during the
  // next one and fail the turn_id check there.
  auto rx = state_->events.assistant.subscribe();
  constexpr int kTurns = 30;
  for (int i = 0; i < kTurns; ++i) {
    const std::string turn_id = "t" + std::to_string(i);
    ASSERT_EQ(error(send(turn_id)), R"(ok {"turn_id":")" + turn_id + R"("})");
    std::string final_kind;
    // Reads events until one is neither a tool request nor progress of kind text or step; that
    // kind is taken as the turn's end.
    while (final_kind.empty()) {
      const auto got = base::next_value(rx);
      ASSERT_TRUE(got) << "turn " << turn_id << " never ended";
      ASSERT_EQ(got->turn_id, turn_id);
      const auto kind = std::string(core::kind_name(*got));
      if (kind == "tool_request") {
        // The window answers the scene at once.
        const auto& req = std::get<core::assistant_event::ToolRequest>(got->body);
        // An empty scene is enough for the turn to go on to the model; without an answer it would
        // sit waiting for the window.
        hub_->deliver_tool_result(turn_id, req.call_id, json{{"objects", json::array()}});
      } else if (kind != "text" && kind != "step") {
        final_kind = kind;
      }
    }
    // Whichever came first, the turn ends once, and its id is free again.
    EXPECT_TRUE(final_kind == "cancelled" || final_kind == "finished") << final_kind;
    // Registering the id again works only if the turn has already left the hub, so the id must be
    // free by the time its final event can be read. The line after gives it back.
    EXPECT_TRUE(hub_->begin_turn(turn_id, turn_id)) << turn_id;
    hub_->end_turn(turn_id, std::nullopt);
  }
  // Exactly one request for each turn: a cancelled turn must not be taken for a failed model call
  // and tried again.
  EXPECT_EQ(cloud_.requests_to("/v1/ai/assistant-turn").size(), static_cast<std::size_t>(kTurns));
}

}  // namespace
}  // namespace dispatch::assistant
