/*
 * Feeds the reporter byte counts on a clock the test moves by hand and checks which of them come
 * out as job events. Each `run` builds its own channel, clock and reporter, so one case's pacing
 * does not carry over to the next.
 */
#include "dispatch/printing/upload_progress.hpp"

#include <gtest/gtest.h>

#include "base/clock_testing.hpp"

namespace dispatch::printing {
namespace {

using namespace std::chrono_literals;

struct Reported {
  std::uint64_t sent;
  std::uint64_t total;
};

class UploadProgress : public ::testing::Test {
 protected:
  // Feeds reports (sent, total, milliseconds after the previous report) and returns what was
  // sent on the job channel.
  std::vector<nlohmann::json> run(std::initializer_list<std::tuple<int, int, int>> reports) {
    base::Broadcast<core::JobEvent> sender(16);
    // Subscribed before the first report, because an event nobody receives is dropped.
    auto receiver = sender.subscribe();
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    auto clock = std::make_shared<base::testing::ReadingClock>();
    // Reads `now` by reference, so moving it in the loop below moves the reporter's time.
    clock->steady = [&] { return now; };
    clock->wall = [] { return std::chrono::system_clock::time_point(42s); };
    UploadProgressReporter reporter("J1", "P1", sender, clock);
    for (auto [sent, total, after_ms] : reports) {
      now += std::chrono::milliseconds(after_ms);
      reporter.report(sent, total);
    }
    std::vector<nlohmann::json> out;
    for (;;) {
      auto r = receiver.try_recv();
      if (r.status != base::RecvStatus::Value) break;
      out.push_back(r.value->value);
    }
    return out;
  }
};

TEST_F(UploadProgress, ReportsInBetweenAreSpacedButEndsNeverDropped) {
  auto events = run({{0, 1000, 0}, {100, 1000, 10}, {1000, 1000, 10}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], nlohmann::json({{"job_id", "J1"},
                                       {"printer_id", "P1"},
                                       {"state", "uploading"},
                                       {"error", nullptr},
                                       {"uploaded_bytes", 0},
                                       {"total_bytes", 1000},
                                       {"timestamp", 42}}));
  EXPECT_EQ(events[1]["uploaded_bytes"], 1000);

  EXPECT_EQ(run({{100, 1000, 0}, {200, 1000, 300}}).size(), 2u);
  // The dropped report at 249 ms does not restart the wait: the third comes 249 + 1 = 250 ms after
  // the first, which is just enough to be sent.
  EXPECT_EQ(run({{100, 1000, 0}, {200, 1000, 249}, {300, 1000, 1}}).size(), 2u);
}

}  // namespace
}  // namespace dispatch::printing
