// The hub's registers: turns and cycles, pending window requests, and the ring of open cycles.
#include "assistant/hub.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace assistant::hub {
namespace {

class HubTest : public ::testing::Test {
 protected:
  base::Broadcast<core::AssistantEvent> events_{256};
  AssistantHub hub_{events_};
};

TEST_F(HubTest, TurnAndCycleIdsOfRunningTurnsAreTaken) {
  ASSERT_TRUE(hub_.begin_turn("A", "A"));
  EXPECT_FALSE(hub_.begin_turn("B", "A"));  // cycle A runs
  EXPECT_FALSE(hub_.begin_turn("A", "X"));  // turn A runs
  ASSERT_TRUE(hub_.begin_turn("C", "Z"));
  EXPECT_FALSE(hub_.begin_turn("D", "C"));  // the cycle id names a running turn
  hub_.end_turn("A", std::nullopt);
  EXPECT_TRUE(hub_.begin_turn("B", "A"));
  EXPECT_TRUE(hub_.begin_turn("A", "X"));
}

TEST_F(HubTest, CancelFlagsTheTurnAndDropsItsRequests) {
  auto rx = events_.subscribe();
  auto cancel = hub_.begin_turn("t", "t");
  ASSERT_TRUE(cancel);
  auto answer = hub_.request_tool("t", "c1", "window.scene_state", nlohmann::json::object());
  ASSERT_TRUE(answer);
  auto event = rx.try_recv();
  ASSERT_TRUE(event.value);
  EXPECT_EQ(core::kind_name(*event.value), "tool_request");

  EXPECT_TRUE(hub_.cancel_turn("t"));
  EXPECT_TRUE(cancel->cancelled());
  EXPECT_TRUE(answer->settled());
  EXPECT_FALSE(answer->take());
  EXPECT_FALSE(hub_.deliver_tool_result("t", "c1", nlohmann::json(1)));
  EXPECT_FALSE(hub_.request_tool("t", "c2", "window.slice", {}));
  EXPECT_FALSE(hub_.begin_turn("t", "t"));  // still blocks until its end
  hub_.end_turn("t", std::nullopt);
  EXPECT_TRUE(cancel->settled());
  EXPECT_FALSE(hub_.cancel_turn("t"));
}

TEST_F(HubTest, AnAnswerIsTakenOnce) {
  ASSERT_TRUE(hub_.begin_turn("t", "t"));
  auto answer = hub_.request_tool("t", "c1", "window.place", {});
  EXPECT_TRUE(hub_.deliver_tool_result("t", "c1", std::string("boom")));
  EXPECT_FALSE(hub_.deliver_tool_result("t", "c1", std::string("again")));
  EXPECT_EQ(std::get<std::string>(*answer->take()), "boom");
  auto later = hub_.request_tool("t", "c2", "window.place", {});
  hub_.forget_tool_call("t", "c2");
  EXPECT_FALSE(hub_.deliver_tool_result("t", "c2", nlohmann::json(nullptr)));
  // A receiver that stopped waiting does not take the answer.
  { auto gone = hub_.request_tool("t", "c3", "window.place", {}); }
  EXPECT_FALSE(hub_.deliver_tool_result("t", "c3", nlohmann::json(nullptr)));
}

TurnLedger ledger_of(std::uint64_t model_calls) {
  TurnLedger ledger;
  ledger.model_calls = model_calls;
  return ledger;
}

TEST_F(HubTest, OpenCyclesKeepTheSixteenYoungest) {
  for (int i = 0; i < 17; ++i) {
    const auto id = fmt::format("c{}", i);
    ASSERT_TRUE(hub_.begin_turn(id, id));
    hub_.end_turn(id, ledger_of(static_cast<std::uint64_t>(i)));
  }
  auto ids = hub_.open_cycle_ids();
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.front(), "c1");
  // Keeping a kept cycle moves it to the newest place.
  ASSERT_TRUE(hub_.begin_turn("n", "c3"));
  hub_.end_turn("n", ledger_of(99));
  ids = hub_.open_cycle_ids();
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.back(), "c3");
  EXPECT_EQ(hub_.resume_cycle("c3").model_calls, 99u);
  EXPECT_EQ(hub_.resume_cycle("c3").model_calls, 0u);
  // A turn of a cycle that keeps nothing forgets it.
  ASSERT_TRUE(hub_.begin_turn("m", "c5"));
  hub_.end_turn("m", std::nullopt);
  EXPECT_EQ(hub_.resume_cycle("c5").model_calls, 0u);
  // Ending an unknown turn changes nothing.
  hub_.end_turn("nobody", ledger_of(1));
  EXPECT_EQ(hub_.open_cycle_ids().size(), 14u);
}

}  // namespace
}  // namespace assistant::hub
