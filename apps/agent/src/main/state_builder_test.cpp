// The agent state as the builder makes it: every service there, wired to the others as the
// handlers, which check none of them for null, expect.
#include "main/state_builder.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "core/db_testing.hpp"
#include "main/state_testing.hpp"
#include "printer/controller.hpp"
#include "profile/bundle/context.hpp"

namespace {

TEST(StateBuilder, EveryServiceIsThereAndWiredToTheOthers) {
  db::testing::TempDir dir;
  base::Runtime runtime{1, 1, 1};
  auto state = startup::testing::whole_state(dir.path(), runtime);
  const std::vector<std::pair<std::string, bool>> members = {
      {"keystore", state->keystore != nullptr},
      {"log_captures", state->log_captures != nullptr},
      {"window_requests", state->window_requests != nullptr},
      {"runtime", state->runtime == &runtime},
      {"db", state->db != nullptr},
      {"preset_db", state->preset_db != nullptr && state->preset_db != state->db},
      {"presets", state->presets != nullptr},
      {"bundles", state->bundles != nullptr},
      {"printer_controller", state->printer_controller != nullptr},
      {"identity", state->identity != nullptr},
      {"nimbusway", state->nimbusway != nullptr},
      {"catalog", state->catalog != nullptr},
      {"job_tracker", state->job_tracker != nullptr},
      {"adaptive_rules", state->adaptive_rules != nullptr},
      {"slicing", state->slicing != nullptr},
      {"assistant_hub", state->assistant_hub != nullptr},
  };
  for (const auto& [name, there] : members) EXPECT_TRUE(there) << name;
  ASSERT_TRUE(state->bundles && state->printer_controller);
  // The bundle methods work on the preset store, over its own connection and profile folder.
  EXPECT_EQ(state->bundles->presets, state->presets);
  EXPECT_EQ(state->bundles->db, state->preset_db);
  EXPECT_EQ(state->bundles->root, state->paths.profiles);
  EXPECT_EQ(state->bundles->agent_version, state->agent_version);
  EXPECT_TRUE(state->bundles->sync_disabled.load());
  // Cloud printers are reached with the signed-in user's token; none is connected yet.
  EXPECT_NE(state->printer_controller->token_provider(), nullptr);
  EXPECT_TRUE(state->printer_controller->connected_ids().empty());
}

}  // namespace
