#include "dispatch/printing/print_after_slice.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>

#include "base/broadcast_testing.hpp"
#include "base/spawn.hpp"
#include "dispatch/arms_testing.hpp"
#include "dispatch/held_slice_runner_testing.hpp"
#include "dispatch/profile_families_testing.hpp"

namespace dispatch::printing {
namespace {

using nlohmann::json;
using server::RpcError;

TEST(PrintOutcome, JobIdOrTheReplyText) {
  jobs::PrintJobRecord job;
  job.id = "01J0000000000000000000000A";
  struct Case {
    print_submit::Submitted submitted;
    std::size_t index;
    std::string text;
  };
  const std::vector<Case> cases = {
      {job, 0, "01J0000000000000000000000A"},
      {std::unexpected(RpcError::internal("printer p is not connected; connect it first")), 1,
       "internal: printer p is not connected; connect it first"},
      {std::unexpected(RpcError::custom(-32051, "сопло не совпадает")), 1, "сопло не совпадает"},
  };
  for (const auto& c : cases) {
    auto outcome = print_outcome(c.submitted);
    EXPECT_EQ(outcome.value.index(), c.index) << c.text;
    EXPECT_EQ(c.index == 0 ? std::get<0>(outcome.value) : std::get<1>(outcome.value), c.text);
  }
}

using testing::HeldRunner;

class PrintAfterSlice : public testing::ArmsTest {
 protected:
  void SetUp() override {
    ArmsTest::SetUp();
    runtime_.start();
    state_->slicing = std::make_shared<slicing::SlicingService>(runner_, events_);
    // A slice names its machine.
    ASSERT_TRUE(state_->presets->activate_preset(record::PresetKind::Machine,
                                                 *record::Uuid::parse(testing::kMachineQidi)));
  }
  // The job's record once `ready` holds for it (given up after a minute, far past any machine).
  slicing::SliceJob wait_for(const std::string& id,
                             std::function<bool(const slicing::SliceJob&)> ready) {
    // Every change of a job is announced after it is made: subscribed before the first look, the
    // test hears each later one.
    auto rx = events_.subscribe();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto job = *state_->slicing->status(id);
    while (!ready(job)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || !base::next_value(rx, left)) break;
      job = *state_->slicing->status(id);
    }
    return job;
  }
  // Whether the followers of the slice events are down to `count` again, within a minute.
  bool follower_gone(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (events_.receiver_count() > count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::shared_ptr<HeldRunner> runner_ = std::make_shared<HeldRunner>();
  base::Broadcast<core::SliceEvent> events_{64};
};

TEST_F(PrintAfterSlice, AnUnconnectedPrinterEndsWithThePrintError) {
  auto rx = events_.subscribe();
  std::string id = ok("agent.slice.file", {{"input", "/m.stl"}, {"print_to", "nope"}})["job_id"];
  runner_->finish(slicing::RunResult{"d", (dir_.path() / "job.gcode").string(), "m.gcode", {}, 3});
  auto job = wait_for(id, [](const auto& j) { return j.print_error || j.print_job_id; });
  EXPECT_EQ(job.print_error, "internal: printer nope is not connected; connect it first");
  EXPECT_FALSE(job.print_job_id);

  // The third event carries it, after "slicing" and "completed".
  std::vector<json> seen;
  for (auto got = rx.try_recv(); got.status == base::RecvStatus::Value; got = rx.try_recv()) {
    seen.push_back(got.value->value);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1]["state"], "completed");
  EXPECT_EQ(seen[2]["state"], "completed");
  EXPECT_EQ(seen[2]["print_error"], "internal: printer nope is not connected; connect it first");
}

TEST_F(PrintAfterSlice, OnlyACompletedJobIsPrinted) {
  // A failed slice submits nothing, and the next job (without print_to) is left alone too.
  const std::size_t followers = events_.receiver_count();
  std::string failed =
      ok("agent.slice.file", {{"input", "/m.stl"}, {"print_to", "nope"}})["job_id"];
  ASSERT_EQ(events_.receiver_count(), followers + 1);
  runner_->finish(std::unexpected(std::string("engine said no")));
  std::string plain = ok("agent.slice.file", {{"input", "/m.stl"}})["job_id"];
  runner_->finish(slicing::RunResult{"d", "/s/job.gcode", "m.gcode", {}, 3});
  // The failed job's follower has ended once its receiver is gone: whatever it did, it did
  // before (a print it submitted is recorded on the job first).
  ASSERT_TRUE(follower_gone(followers));
  for (const auto& id : {failed, plain}) {
    auto job = *state_->slicing->status(id);
    EXPECT_FALSE(job.print_error) << id;
    EXPECT_FALSE(job.print_job_id) << id;
  }
}

TEST_F(PrintAfterSlice, MissedEventsAreMadeUpFromTheJobsRecord) {
  std::string id = ok("agent.slice.file", {{"input", "/m.stl"}})["job_id"];
  runner_->finish(slicing::RunResult{"d", "/s/job.gcode", "m.gcode", {}, 3});
  // A follower that fell behind: its channel dropped the job's end.
  base::Broadcast<core::SliceEvent> crowded(2);
  auto rx = crowded.subscribe();
  for (int i = 0; i < 5; ++i)
    crowded.send(core::SliceEvent{json{{"job_id", "other"}, {"state", "slicing"}}});
  boost::asio::io_context io;
  base::spawn(boost::asio::make_strand(io),
              print_after_slice(state_, id, "nope", {}, std::move(rx)), boost::asio::detached);
  io.run();
  EXPECT_EQ(state_->slicing->status(id)->print_error,
            "internal: printer nope is not connected; connect it first");
}

}  // namespace
}  // namespace dispatch::printing
