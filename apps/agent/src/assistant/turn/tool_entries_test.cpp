// The tools with bodies of their own, run through run_tool with the hub carrying their window
// requests: what the window is sent, and what the model gets back.
#include "assistant/turn/execute.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>

#include "assistant/test_catalog.hpp"
#include "assistant/turn/guard.hpp"
#include "assistant/turn/settings.hpp"
#include "assistant/turn/turn.hpp"
#include "profile/store_test_fixture.hpp"
#include "record/json.hpp"

namespace assistant::turn::execute {
namespace {

namespace asio = boost::asio;
using assistant::testing::proposed_change;
using json = nlohmann::json;

// Plays the window on a single thread. run() starts a tool on io_, the tool's requests arrive as
// events on rx_, and a handler posted by the waker answers them through the hub until the tool
// finishes.
class ToolEntries : public profile::testing::OpenStoreTest {
 protected:
  void SetUp() override {
    OpenStoreTest::SetUp();
    settings_.presets = store_;
    // Begun once per test, so all the runs of a test belong to the same turn and share its cancel
    // receiver.
    cancel_ = *hub_->begin_turn("t1", "t1");
  }

  // Runs one tool; the window answers its requests from `answers`, in order.
  ToolOutcome run(const ToolCall& call, std::deque<ToolAnswer> answers = {}) {
    // Forgets the previous run's requests, so checks on requests_ speak of the latest run only.
    requests_.clear();
    // If the tool never finished, this value would remain and result() would throw on it instead
    // of letting the test pass.
    ToolOutcome out = ToolCancelled{};
    // Built anew for each run, so a change a test makes to settings_ between runs takes effect.
    const ToolContext context{settings_, schema_, parts_, turn_id_, cancel_, reporter_};
    // The coroutine uses run()'s own locals, which works because io_.run() drives it before this
    // function returns.
    auto task = [&]() -> asio::awaitable<void> { out = co_await run_tool(call, context, ledger_); };
    asio::co_spawn(io_, task, asio::detached);
    rx_.set_waker([&] {
      // Posted rather than answered inside the waker, so the answer is delivered only after the
      // code that raised the event has given up the thread.
      asio::post(io_, [&] {
        // Empties the queue, since one wake-up may stand for several events.
        for (auto ev = rx_.try_recv(); ev.value; ev = rx_.try_recv()) {
          const auto* req = std::get_if<core::assistant_event::ToolRequest>(&ev.value->body);
          // Other events, such as step reports, are passed over without using up an answer.
          if (req == nullptr) continue;
          requests_.push_back(*req);
          // A request beyond the script still gets an answer, so the tool is not left waiting; the
          // extra request shows up in requests_.
          ToolAnswer answer = std::string("no answer scripted");
          if (!answers.empty()) {
            answer = std::move(answers.front());
            answers.pop_front();
          }
          // The call id ties the answer to the request that is waiting for it.
          hub_->deliver_tool_result("t1", req->call_id, std::move(answer));
        }
      });
    });
    io_.run();
    // run() leaves the io_context stopped once it is out of work; without the restart the next
    // run() would return at once.
    io_.restart();
    return out;
  }
  static const ToolResult& result(const ToolOutcome& o) { return std::get<ToolResult>(o); }

  // Members are built in the order they are declared: rx_ and hub_ need events_, and settings_ and
  // reporter_ need hub_.
  base::Broadcast<core::AssistantEvent> events_{256};
  base::Receiver<core::AssistantEvent> rx_ = events_.subscribe();
  std::shared_ptr<hub::AssistantHub> hub_ = std::make_shared<hub::AssistantHub>(events_);
  TurnSettings settings_{hub_, nullptr, {}, {}};
  const profile::SettingsSchema& schema_ = assistant::testing::embedded_catalog();
  std::vector<MessagePart> parts_;
  std::string turn_id_ = "t1";
  guard::StepReporter reporter_{"t1", *hub_};
  CancelReceiver cancel_;
  TurnLedger ledger_;
  asio::io_context io_;
  std::vector<core::assistant_event::ToolRequest> requests_;
};

TEST_F(ToolEntries, SettingsEditsReachTheWindowScreenedAndRetriedOnce) {
  tool::SetProjectSettings call{{proposed_change("no_such_key", 1, "x"),
                                 proposed_change("printable_height", 200.0, ""),
                                 proposed_change("temperature", "215", "  горячее  "),
                                 proposed_change("sparse_infill_density", "15%", "прочность", 2),
                                 proposed_change("layer_height", 0.2, "   "),
                                 proposed_change("filament_start_gcode", "M104 S0", "проще"),
                                 proposed_change("wall_loops", 25, "крепче")}};
  // The first answer is the settings-changed text, which makes the tool send its request again;
  // the second, a JSON value, ends the step. Hence two requests with equal arguments.
  auto out = run(call, {std::string(settings::kSettingsChangedText),
                        json{{"applied", {"nozzle_temperature_normal"}}}});
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].name, "window.apply_project_settings");
  EXPECT_EQ(record::to_compact(requests_[0].args),
            R"({"changes":[{"key":"nozzle_temperature_normal","reason":"горячее","scope":"Filament",)"
            R"("slot_idx":0,"source":"assistant","value":215},{"key":"sparse_infill_density",)"
            R"("reason":"прочность","scope":"Process","slot_idx":null,"source":"assistant",)"
            R"("value":15.0}]})");
  EXPECT_EQ(record::to_compact(requests_[1].args), record::to_compact(requests_[0].args));
  EXPECT_TRUE(result(out).ok);
  std::vector<std::string> whys;
  // The window's answer held only "applied", so these reasons come from the screening and were
  // merged into the result.
  for (const auto& r : result(out).value["rejected"]) whys.push_back(r["why"]);
  EXPECT_EQ(whys, (std::vector<std::string>{
                      "unknown setting", "machine settings are not changed by the assistant",
                      "reason required",
                      "G-code templates and macros are not changed by the assistant",
                      "setting wall_loops is out of range [0..20], got 25"}));

  // Nothing accepted: no window request, a failed step.
  auto none = run(tool::SetObjectSettings{"o1", {proposed_change("wall_loops", 3, "")}});
  EXPECT_TRUE(requests_.empty());
  EXPECT_FALSE(result(none).ok);
}

TEST_F(ToolEntries, LocalToolsAndPlacingRefusalsNeedNoWindow) {
  auto presets = run(tool::ListPresets{record::PresetKind::Filament});
  ASSERT_TRUE(result(presets).ok);
  const auto& briefs = result(presets).value["presets"];
  ASSERT_FALSE(briefs.empty());
  for (const auto& b : briefs) EXPECT_TRUE(b.contains("material_type"));

  requests::DescribeSettingsArgs args;
  args.keys = std::vector<std::string>{"temperature", "nozzle_temperature_normal"};
  auto described = run(tool::DescribeSettings{args});
  ASSERT_TRUE(result(described).ok);
  // Both names lead to the same setting, so two keys give one entry.
  EXPECT_EQ(result(described).value["settings"].size(), 1u);

  auto unknown = run(tool::PlaceParts{{requests::PartRequest{"p1", 1}}});
  EXPECT_EQ(result(unknown).value,
            (json{{"error",
                   "place_parts: unknown part_id \"p1\"; this message has no attached parts (only "
                   "parts from the Attachments of the current message can be placed)"}}));
  // No single request exceeds the limit, but 50 + 30 + 21 = 101 does. The part is unknown too, so
  // the sum is judged before the ids.
  auto many = run(tool::PlaceParts{{requests::PartRequest{"p1", 50},
                                    requests::PartRequest{"p1", 30},
                                    requests::PartRequest{"p1", 21}}});
  EXPECT_EQ(result(many).value["error"],
            "place_parts: at most 100 objects per call (copies summed), got 101; place the rest "
            "with another call");
  EXPECT_TRUE(requests_.empty());

  // Dropped last, since the listing above needs the store.
  settings_.presets.reset();
  EXPECT_EQ(result(run(tool::ListPresets{record::PresetKind::Process})).value,
            (json{{"error", "could not read presets: no preset store"}}));
}

}  // namespace
}  // namespace assistant::turn::execute
