#pragma once
// Test support: the controller tests' runtime and fake printer, with a whole agent state whose
// preset store's active set is the shipped RX517 with one head on its 0.4 mm extruder and one
// spool of its PA-CF.
#include "base/runtime.hpp"
#include "core/db_testing.hpp"
#include "main/state_testing.hpp"
#include "printer/printer_testing.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/active_set/units.hpp"
#include "profile/profile_testing.hpp"
#include "profile/store/store.hpp"
#include "state/agent_state.hpp"

namespace dispatch::testing {

inline const record::Uuid kRx517 = profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a02");
inline const record::Uuid kRxProcess = profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b02");
inline const record::Uuid kRxNozzle04 =
    profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e02");
inline const record::Uuid kRxFilament =
    profile::testing::id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c02");

class Rx517ControllerTest : public printer::testing::ControllerTest {
 protected:
  void SetUp() override {
    state_ = startup::testing::whole_state(dir_.path(), runtime_);
    db_ = state_->db;
    auto& store = *state_->presets;
    ASSERT_TRUE(store.activate_preset(record::PresetKind::Machine, kRx517));
    ASSERT_TRUE(profile::active_set::set_spool_count(*store.connection(), 1));
    ASSERT_TRUE(profile::active_set::bind_head(*store.connection(), 0, kRxNozzle04, kRxFilament,
                                               record::BindingOrigin::User));
    // The printers are reached through the fixture's controller, on its fast clock.
    state_->printer_controller =
        std::make_shared<printer::controller::Controller>(controller_->env(), status_tx_);
  }

  db::testing::TempDir dir_;
  std::shared_ptr<db::SharedDb> db_;
  // Its blocking pool serves the store work the checks hand it; they run on the controller's
  // context.
  base::Runtime runtime_{1, 2, 1};
  std::shared_ptr<core::AgentState> state_;
};

}  // namespace dispatch::testing
