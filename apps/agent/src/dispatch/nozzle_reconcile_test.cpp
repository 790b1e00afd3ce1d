// The reconciliation after a connect, against the fake printer's control service and a real
// preset store.
#include "dispatch/nozzle_reconcile.hpp"

#include "core/agent_state.hpp"
#include "core/db_test_fixture.hpp"
#include "core/prefs.hpp"
#include "printer/test_fixture.hpp"
#include "profile/profile_test_support.hpp"
#include "profile/store.hpp"

namespace dispatch {
namespace {

using nlohmann::json;
using support::FakeRoute;

// Ids of presets that the tests expect the opened store to know already: the machine, its starting
// extruder preset and the filament on the head.
const record::Uuid kRx517 = profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a02");
const record::Uuid kRxNozzle04 = profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e02");
const record::Uuid kRxFilament = profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c02");

// Builds an agent state over a temporary store whose single head starts on kRxNozzle04, with one
// more extruder preset of 0.6 mm as the only alternative added here. A test sets the fake
// printer's answer, calls reconcile() and then reads events().
class ReconcileTest : public printer::testing::ControllerTest {
 protected:
  void SetUp() override {
    auto store = profile::store::PresetStore::open(
        dir_.path() / "profiles", dir_.path() / "state",
        db::shared(profile::testing::open_db(dir_.path())));
    ASSERT_TRUE(store) << store.error().text();
    // The preset the reconciliation can switch to: it inherits from the starting one, overrides
    // the diameter with 0.6 and is limited to the rx517 model.
    auto wide = profile::testing::preset("61111111-2222-4333-8444-555555555501",
                                         record::PresetKind::Extruder);
    wide.inherits_id = kRxNozzle04;
    wide.values["nozzle_diameter"] = record::SettingValue(0.6);
    wide.compatible_printer_models = std::vector<std::string>{"rx517"};
    ASSERT_TRUE((*store)->save_preset(wide));
    wide_ = wide.id;
    // Machine, spool count and head binding give the reconciliation a known state to compare with
    // the printer's answer.
    ASSERT_TRUE((*store)->activate_preset(record::PresetKind::Machine, kRx517));
    ASSERT_TRUE((*store)->set_spool_count(1));
    ASSERT_TRUE((*store)->set_head_filament(0, kRxNozzle04, kRxFilament,
                                            record::BindingOrigin::User));
    state_ = std::make_shared<core::AgentState>(core::AgentState{
        .prefs = prefs::PrefsStore(dir_.path() / "prefs.json", prefs::Prefs{})});
    state_->presets = *store;
    state_->printer_controller =
        std::make_shared<printer::controller::Controller>(controller_->env(), status_tx_);
    // Subscribed before any reconcile(), since an event sent with no receiver is dropped.
    preset_events_ = state_->events.preset.subscribe();
  }
  void TearDown() override { run(state_->printer_controller->remove_printer("p1")); }

  // Connects first because the reconciliation reads the tool heads through the controller's
  // connection to p1. Both calls run to their end before this returns.
  void reconcile() {
    run(state_->printer_controller->connect("p1", fake_.address(), printer::AuthNone{}));
    run(reconcile_extruders_after_connect(state_, "p1"));
  }
  // Takes what is queued without waiting and stops at the first empty receive. Each call therefore
  // returns only the events sent since the previous one.
  std::vector<json> events() {
    std::vector<json> out;
    while (true) {
      auto got = preset_events_.try_recv();
      if (got.status != base::RecvStatus::Value) break;
      out.push_back(got.value->value);
    }
    return out;
  }

  // Declared before state_ so that it is destroyed after it: the store and preferences let go of
  // their files before the directory goes.
  db::testing::TempDir dir_;
  printer::testing::LogCapture logs_;
  std::shared_ptr<core::AgentState> state_;
  base::Receiver<core::PresetEvent> preset_events_;
  record::Uuid wide_;
};

// The head is bound to kRxNozzle04 and the printer reports 0.6 mm, so slot 0 moves to wide_ while
// its filament stays. The slot event has to come before NozzleSynced.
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

// A 404 stands for a printer without the control service and stays silent, while a 401 is a
// refusal and leaves one warning. Neither sends an event, and the head keeps its extruder preset.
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
  EXPECT_EQ(state_->presets->load_active_set()->slot(0)->extruder_preset_id, kRxNozzle04);
}

}  // namespace
}  // namespace dispatch
