// The reconciliation after a connect, against the fake printer's control service and a real
// preset store.
#include "dispatch/printers/nozzle_reconcile.hpp"

#include <thread>

#include "base/broadcast_testing.hpp"
#include "base/runtime.hpp"
#include "dispatch/rx517_controller_testing.hpp"
#include "profile/active_set/units.hpp"

namespace dispatch::printers {
namespace {

using nlohmann::json;
using support::FakeRoute;

using testing::kRxFilament;
using testing::kRxNozzle04;

class ReconcileTest : public testing::Rx517ControllerTest {
 protected:
  void SetUp() override {
    Rx517ControllerTest::SetUp();
    auto wide = profile::testing::preset("61111111-2222-4333-8444-555555555501",
                                         record::PresetKind::Extruder);
    wide.inherits_id = kRxNozzle04;
    wide.values["nozzle_diameter"] = record::SettingValue(0.6);
    wide.compatible_printer_models = std::vector<std::string>{"rx517"};
    ASSERT_TRUE(state_->presets->save_preset(wide));
    wide_ = wide.id;
    preset_events_ = state_->events.preset.subscribe();
  }
  void TearDown() override { run(state_->printer_controller->remove_printer("p1")); }

  void reconcile() {
    run(state_->printer_controller->connect("p1", fake_.address(), printer::AuthNone{}));
    run(reconcile_extruders_after_connect(state_, "p1"));
  }
  std::vector<json> events() {
    std::vector<json> out;
    while (true) {
      auto got = preset_events_.try_recv();
      if (got.status != base::RecvStatus::Value) break;
      out.push_back(got.value->value);
    }
    return out;
  }

  printer::testing::LogCapture logs_;
  base::Receiver<core::PresetEvent> preset_events_;
  record::Uuid wide_;
};

TEST_F(ReconcileTest, ChangedHeadIsAnnouncedBeforeTheWholeSync) {
  fake_.route("GET", "/quillfen/toolheads",
              FakeRoute{200, R"({"tools":[{"key":"t0","section":"extruder","diameter_mm":0.6}]})"});
  reconcile();
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"type", "SlotBindingChanged"},
                           {"slot_idx", 0},
                           {"extruder_preset_id", wide_.to_string()},
                           {"filament_preset_id", kRxFilament.to_string()}}));
  EXPECT_EQ(sent[1]["type"], "NozzleSynced");
  EXPECT_EQ(sent[1]["printer_id"], "p1");
  ASSERT_EQ(sent[1]["outcomes"].size(), 1u);
  EXPECT_EQ(sent[1]["outcomes"][0]["result"], "switched");

  // Nothing to change: one NozzleSynced, no slot event.
  reconcile();
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["outcomes"][0]["result"], "kept");
}

TEST_F(ReconcileTest, NoControlServiceOrARefusalSendsNothing) {
  fake_.route("GET", "/quillfen/toolheads", FakeRoute{404, "not here"});
  reconcile();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logs_.with_message("сопла принтера не прочитаны").empty());

  fake_.route("GET", "/quillfen/toolheads", FakeRoute{401, "who are you"});
  reconcile();
  EXPECT_TRUE(events().empty());
  auto warned = logs_.with_message("сопла принтера не прочитаны");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("printer_id"), "p1");
  EXPECT_EQ(warned[0].at("error"), "toolheads: 401 who are you");
  EXPECT_EQ(profile::active_set::load(*state_->presets->connection())->slot(0)->extruder_preset_id,
            kRxNozzle04);
}

// The check as the agent starts it after a connect: a task of its own on a context that several
// threads run. The printer's answer ends the race with the read's time limit, which is cancelled
// from the thread the answer came in on.
TEST_F(ReconcileTest, ChecksStartedAfterConnectsEachEndOnceOnManyThreads) {
  base::Runtime runtime(4, 2, 1);
  runtime.start();
  state_->runtime = &runtime;
  fake_.route("GET", "/quillfen/toolheads",
              FakeRoute{200, R"({"tools":[{"key":"t0","section":"extruder","diameter_mm":0.6}]})"});
  run(state_->printer_controller->connect("p1", fake_.address(), printer::AuthNone{}));
  constexpr int kChecks = 40;
  std::vector<std::string> results;
  for (int i = 0; i < kChecks; ++i) {
    start_nozzle_reconciliation(state_, "p1");
    for (;;) {
      auto got = base::next_value(preset_events_);
      ASSERT_TRUE(got) << "no nozzle check ended, round " << i;
      if (got->value["type"] != "NozzleSynced") continue;
      results.push_back(got->value["outcomes"][0]["result"]);
      break;
    }
  }
  std::vector<std::string> want(kChecks, "kept");
  want[0] = "switched";
  EXPECT_EQ(results, want);
  runtime.stop();
  runtime.join();
  state_->runtime = &runtime_;
}

}  // namespace
}  // namespace dispatch::printers
