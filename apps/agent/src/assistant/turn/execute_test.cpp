// Step tools against a scripted window: what each sends, the pictures of the part views, and
// what the part tools leave in the ledger.
#include "assistant/turn/execute.hpp"

#include <functional>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "assistant/turn/guard.hpp"
#include "assistant/turn/ledger.hpp"
#include "assistant/turn/turn.hpp"
#include "base/spawn.hpp"
#include "profile/settings/settings_schema.hpp"

namespace assistant::turn::execute {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// Joins a real hub, ledger and event channel to a window played by a callback. The ledger lives as
// long as the fixture, so successive runs in one test build on each other, while the record of
// sent requests covers the latest run only.
class ExecuteTest : public ::testing::Test {
 protected:
  // The turn must be open before a tool runs; its id matches the one used for delivering answers
  // and for cancelling.
  void SetUp() override { cancel_ = *hub_->begin_turn("t1", "t1"); }

  // Runs one tool; `window` gives the answer to its window request (nothing: the turn is
  // cancelled instead).
  ToolOutcome run(const ToolCall& call,
                  std::function<std::optional<ToolAnswer>(const json&)> window) {
    // Emptied on each run, so an empty list afterwards proves that this run asked the window
    // nothing.
    sent_.clear();
    ToolOutcome out = ToolCancelled{};
    // The context and `out` are locals that the coroutine borrows; they stay alive because
    // io_.run() below returns only after its work is finished.
    const ToolContext context{settings_, schema_, parts_, turn_id_, cancel_, reporter_};
    base::spawn(
        asio::make_strand(io_),
        [&]() -> asio::awaitable<void> { out = co_await run_tool(call, context, ledger_); },
        asio::detached);
    // The waker only posts: the request is read and answered in a handler of its own, not inside
    // the code that is still sending it.
    rx_.set_waker([&] {
      asio::post(io_, [&] {
        auto ev = rx_.try_recv();
        if (!ev.value) return;
        // Only tool requests are expected here; another kind of event would make std::get throw.
        const auto& req = std::get<core::assistant_event::ToolRequest>(ev.value->body);
        sent_.push_back(req);
        auto answer = window(req.args);
        if (answer) {
          hub_->deliver_tool_result("t1", req.call_id, std::move(*answer));
        } else {
          hub_->cancel_turn("t1");
        }
      });
    });
    io_.run();
    // An io_context that has run out of work stays stopped, so without the restart the next run in
    // the same test would do nothing.
    io_.restart();
    return out;
  }
  // Gives the same answer whatever the arguments. JSON stands for a successful answer, a
  // std::string for the window's error text.
  static std::function<std::optional<ToolAnswer>(const json&)> answer(ToolAnswer a) {
    return [a](const json&) { return std::optional<ToolAnswer>(a); };
  }
  static const ToolResult& result(const ToolOutcome& o) { return std::get<ToolResult>(o); }
  // Puts a finished build of part "a", with object "o1" and no rejected or failed steps, straight
  // into the ledger, without a window call.
  void build_a() {
    ledger::record_build_answer(ledger_, json{{"part_ref", "a"}, {"plan", json::object()}},
                                json{{"part_ref", "a"},
                                     {"object_ids", {"o1"}},
                                     {"rejected_steps", json::array()},
                                     {"failed_steps", json::array()}});
  }

  // The order of these members matters, as they are initialised in it: the receiver and the hub
  // need the channel, and the settings and the reporter need the hub.
  base::Broadcast<core::AssistantEvent> events_{256};
  base::Receiver<core::AssistantEvent> rx_ = events_.subscribe();
  std::shared_ptr<hub::AssistantHub> hub_ = std::make_shared<hub::AssistantHub>(events_);
  TurnSettings settings_{.hub = hub_};
  profile::settings::SettingsSchema schema_;
  std::vector<MessagePart> parts_;
  std::string turn_id_ = "t1";
  guard::StepReporter reporter_{"t1", *hub_};
  CancelReceiver cancel_;
  TurnLedger ledger_;
  asio::io_context io_;
  std::vector<core::assistant_event::ToolRequest> sent_;
};

TEST_F(ExecuteTest, PlainWindowCalls) {
  auto sliced = run(tool::Slice{}, answer(json{{"gcode", "x"}}));
  EXPECT_EQ(sent_[0].name, "window.slice");
  EXPECT_EQ(sent_[0].args, json::object());
  EXPECT_TRUE(result(sliced).ok);
  // A null answer is still a success, with null as its value.
  auto read = run(tool::ReadPart{json{{"part_ref", "a"}}}, answer(nullptr));
  EXPECT_EQ(sent_[0].args, (json{{"part_ref", "a"}}));
  EXPECT_EQ(result(read).value, nullptr);
  EXPECT_TRUE(result(read).ok);
  auto failed = run(tool::CheckInterference{json::object()}, answer(std::string("занято")));
  EXPECT_EQ(result(failed).value, (json{{"error", "занято"}}));
  EXPECT_FALSE(result(failed).ok);
  // A closing tool lands in the default branch of run_tool, so the scripted answer is never asked
  // for.
  EXPECT_EQ(result(run(tool::Finish{}, answer(nullptr))).value,
            (json{{"error", "ask_user, show_variants and finish end the turn and are not steps"}}));
}

TEST_F(ExecuteTest, PicturesOfThePartViews) {
  build_a();
  // Exactly at the limit, so it is accepted, while the case that adds one more character is
  // refused.
  const std::string big(kMaxPictureBytes, 'A');
  struct Case {
    ToolCall call;
    json answer;
    bool ok;
    std::string caption;
  };
  // A part_ref that is a number leaves its place in the caption empty, and a missing height reads
  // "null". The failing cases cover a picture too long, empty, of the wrong type, and an answer
  // that is no object.
  const std::vector<Case> cases = {
      {tool::ViewPart{json{{"part_ref", "a"}}}, json{{"png_base64", "QQ=="}, {"side", 1}}, true,
       "view_part part_ref=a view=iso"},
      {tool::SectionPart{json{{"part_ref", "a"}}}, json{{"png_base64", big}}, true,
       "section_part part_ref=a height_mm=null"},
      {tool::SectionPart{json{{"part_ref", 3}, {"height_mm", 2.5}}}, json{{"png_base64", "QQ=="}},
       true, "section_part part_ref= height_mm=2.5"},
      {tool::ViewPart{json{{"part_ref", "a"}, {"view", "top"}}}, json{{"png_base64", big + "A"}},
       false, ""},
      {tool::ViewPart{json{{"part_ref", "a"}}}, json{{"png_base64", ""}}, false, ""},
      {tool::ViewPart{json{{"part_ref", "a"}}}, json{{"png_base64", 5}}, false, ""},
      {tool::ViewPart{json{{"part_ref", "a"}}}, json::array(), false, ""},
  };
  for (const auto& c : cases) {
    // `auto` makes a copy; a reference would point into an outcome destroyed at the end of this
    // statement.
    auto out = result(run(c.call, answer(c.answer)));
    EXPECT_EQ(out.ok, c.ok) << c.caption;
    if (!c.ok) {
      EXPECT_EQ(out.value, (json{{"error", "the window answered without a usable picture"}}));
      EXPECT_FALSE(out.picture);
      continue;
    }
    ASSERT_TRUE(out.picture);
    EXPECT_EQ(out.picture->caption, c.caption);
    EXPECT_FALSE(out.value.contains("png_base64"));
  }
  auto view = result(run(cases[0].call, answer(cases[0].answer)));
  EXPECT_EQ(view.value, (json{{"side", 1}}));
  EXPECT_EQ(view.picture->part_ref, "a");
  // The picture carries the build current when it was taken, which lets the ledger tell it from
  // pictures of later builds.
  EXPECT_EQ(view.picture->build, ledger_.parts.at("a").build);
  EXPECT_EQ(ledger_.parts.at("a").view, PartView::Looked);
}

TEST_F(ExecuteTest, UnknownPartRefsAreForgotten) {
  build_a();
  // The first two errors lack the colon after part_ref, so the part must stay; the third has it
  // and removes the part.
  run(tool::ViewPart{json{{"part_ref", "a"}}}, answer(std::string("unknown part_ref")));
  EXPECT_TRUE(ledger_.parts.contains("a"));
  run(tool::MeasurePart{json{{"part_ref", "a"}}}, answer(std::string("unknown part_ref a")));
  EXPECT_TRUE(ledger_.parts.contains("a"));
  run(tool::SectionPart{json{{"part_ref", "a"}}}, answer(std::string("unknown part_ref: a")));
  EXPECT_FALSE(ledger_.parts.contains("a"));
  // The part is gone by now and has to be put back before measuring can be shown to forget it as
  // well.
  build_a();
  run(tool::MeasurePart{json{{"part_ref", "a"}}}, answer(std::string("unknown part_ref: a")));
  EXPECT_FALSE(ledger_.parts.contains("a"));
}

TEST_F(ExecuteTest, BuildPart) {
  const json args{{"part_ref", "a"}, {"plan", {{"steps", {1}}}}, {"variant", "round"}};
  const json built{{"part_ref", "a"},
                   {"object_ids", {"o1"}},
                   {"rejected_steps", json::array()},
                   {"failed_steps", json::array()}};
  EXPECT_TRUE(result(run(tool::BuildPart{args}, answer(built))).ok);
  // The variant here is a plain string, which does not count as building variants.
  EXPECT_FALSE(ledger_.builds_variants);
  EXPECT_TRUE(ledger_.build_requested);
  // The same plan again is not sent; a variant object still raises the budget.
  json again = args;
  again["variant"] = json{{"group", "G"}, {"name", "R"}};
  auto refused = result(run(tool::BuildPart{again}, answer(built)));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(refused.value["error"], "same plan as the last build");
  EXPECT_TRUE(ledger_.builds_variants);
  // A refusal before building keeps the ledger; any other error is a failed build.
  ledger_.finish_refusals = 2;
  const json other{{"part_ref", "a"}, {"plan", {{"steps", {2}}}}};
  run(tool::BuildPart{other}, answer(std::string("refused before building: bad step")));
  // The count was 2 before the call: prepare_build clears it ahead of the window call, so a
  // refused plan resets it too.
  EXPECT_EQ(ledger_.finish_refusals, 0u);
  EXPECT_FALSE(ledger_.parts.at("a").build_failure);
  // Without the space after the colon the text misses the refusal prefix and is recorded as a
  // failed build.
  run(tool::BuildPart{other}, answer(std::string("refused before building:")));
  EXPECT_EQ(ledger_.parts.at("a").build_failure, "refused before building:");
  // Without a plan the window is always asked.
  run(tool::BuildPart{json{{"part_ref", "a"}}}, answer(built));
  run(tool::BuildPart{json{{"part_ref", "a"}}}, answer(built));
  // One request, not two, because each run starts with an empty list; it shows that the second,
  // identical call went out.
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(ExecuteTest, ACancelledToolLeavesTheLedger) {
  build_a();
  // Gives the part something to lose: "o1" belongs to part "a", so the edit below is aimed at the
  // measured part.
  ledger::record_measurement(ledger_, json{{"part_ref", "a"},
                                           {"size_mm", {1, 1, 1}},
                                           {"manifold", true},
                                           {"max_overhang_deg", 0},
                                           {"per_part", json::array()}});
  auto out = run(tool::EditOperations{json{{"object_id", "o1"}}},
                 [](const json&) { return std::optional<ToolAnswer>(); });
  EXPECT_TRUE(is_cancelled(out));
  EXPECT_TRUE(ledger_.parts.at("a").measurement);
}

}  // namespace
}  // namespace assistant::turn::execute
