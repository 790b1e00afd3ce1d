// Adaptive rules fired by a manual event, through the router, with the event they send.
#include "dispatch/printing/adaptive.hpp"

#include <gtest/gtest.h>

#include "dispatch/arms_testing.hpp"

namespace dispatch::printing {
namespace {

using nlohmann::json;

class AdaptiveArmsTest : public testing::ArmsTest {};

// The delta is written signed, in plain positional form, whatever its size.
TEST_F(AdaptiveArmsTest, AdjustmentOutcomesWriteTheDeltaSignedAndPlain) {
  const std::pair<double, const char*> cases[] = {
      {5, "+5"},
      {2.5, "+2.5"},
      {-10, "-10"},
      {0, "+0"},
      {1e21, "+1000000000000000000000"},
      {0.00001, "+0.00001"},
      {-1.5e-7, "-0.00000015"},
  };
  json actions = json::array();
  for (const auto& [delta, text] : cases) {
    actions.push_back({{"type", "AdjustParameter"}, {"parameter", "bed_temp"}, {"delta", delta}});
  }
  ok("agent.adaptive.set", {{"rule",
                             {{"id", "r1"},
                              {"name", "Cool down"},
                              {"trigger", {{"type", "ManualEvent"}, {"event_label", "hot"}}},
                              {"actions", actions}}}});
  auto events = state_->events.adaptive.subscribe();
  EXPECT_EQ(ok("agent.adaptive.fire_manual_event", {{"printer_id", "p1"}, {"event_label", "hot"}}),
            json({{"rules_fired", 1}}));
  auto event = events.try_recv();
  ASSERT_TRUE(event.value);
  json expected = json::array();
  for (const auto& [delta, text] : cases) {
    expected.push_back(std::string("adjust bed_temp ") + text +
                       " -> skipped (no active job to audit against)");
  }
  EXPECT_EQ(event.value->value["action_outcomes"], expected);

  EXPECT_EQ(ok("agent.adaptive.remove", {{"rule_id", "r1"}}), json({{"removed", true}}));
  EXPECT_EQ(testing::outcome(call("agent.adaptive.remove", {{"rule_id", "r1"}})),
            "-33001 not found: r1");
  EXPECT_EQ(testing::outcome(call("agent.adaptive.remove", json::object())),
            "-32602 invalid params: missing field `rule_id`");
}

}  // namespace
}  // namespace dispatch::printing
