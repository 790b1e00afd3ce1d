// The scan registry's bounds: how many scans it keeps and for how long, steered by a clock of the
// test's own. Every scan here has nothing to probe, or waits behind a run the test pretends is
// probing, so nothing is sent anywhere.
#include "printer/scan.hpp"

#include <gtest/gtest.h>

namespace printer::scan {
namespace {

using namespace std::chrono_literals;

class SteeredClock : public base::Clock {
 public:
  time_point now() const override { return now_; }
  void advance(duration d) { now_ += d; }

 private:
  time_point now_{std::chrono::hours(1000)};
};

struct Registry {
  Registry() { registry->clock = clock; }
  std::shared_ptr<SteeredClock> clock = std::make_shared<SteeredClock>();
  std::shared_ptr<ScanRegistry> registry = std::make_shared<ScanRegistry>();
  moonraker::Env env;  // unused: nothing is probed

  std::string start(int n, std::vector<std::string> hosts = {}) {
    std::string id = "scan-" + std::to_string(n);
    start_scan(registry, env, id, std::move(hosts));
    return id;
  }
  bool known(const std::string& id) { return scan_state(*registry, id).has_value(); }
};

TEST(ScanRegistry, KeepsTheNewestScansAndTheFinishedOnesForAWhile) {
  struct Case {
    const char* what;
    int scans;                      // finished scans started, one after the other
    base::Clock::duration elapsed;  // after the last of them
    std::vector<int> kept;          // of the scans, by number from 0
    std::vector<int> forgotten;
  };
  const int bound = static_cast<int>(kMaxScanRecords);
  const Case cases[] = {
      {"at the number bound", bound, 0s, {0, bound - 1}, {}},
      {"one past it", bound + 1, 0s, {1, bound}, {0}},
      {"far past it", 3 * bound, 0s, {2 * bound, 3 * bound - 1}, {0, 2 * bound - 1}},
      {"just before the time bound", 2, kScanRecordKeep - 1ns, {0, 1}, {}},
      {"at the time bound", 2, kScanRecordKeep, {}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r;
    for (int i = 0; i < c.scans; ++i) r.start(i);
    r.clock->advance(c.elapsed);
    for (int i : c.kept) EXPECT_TRUE(r.known("scan-" + std::to_string(i))) << i;
    for (int i : c.forgotten) EXPECT_FALSE(r.known("scan-" + std::to_string(i))) << i;
    EXPECT_LE(r.registry->scans.size(), kMaxScanRecords);
  }
}

TEST(ScanRegistry, ARunningScanOutlivesTheTimeBoundButNotTheNumberBound) {
  Registry r;
  // Another scan probes: this one waits for its turn, registered and not done.
  r.registry->probing = true;
  const std::string waiting = r.start(0, {"10.0.0.1"});
  ASSERT_EQ(r.registry->waiting.size(), 1u);
  r.clock->advance(kScanRecordKeep * 4);
  auto status = scan_state(*r.registry, waiting);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["done"], false);

  // Pushed out by newer scans, it is forgotten, and its run with it: nobody could see its hits.
  for (int i = 1; i <= static_cast<int>(kMaxScanRecords); ++i) r.start(i);
  EXPECT_FALSE(r.known(waiting));
  EXPECT_TRUE(r.registry->waiting.empty());
}

TEST(ScanRegistry, AnIdAskedAgainIsTheNewestScan) {
  Registry r;
  r.start(0);
  for (int i = 1; i < static_cast<int>(kMaxScanRecords); ++i) r.start(i);
  r.start(0);  // the same id again: now the newest
  r.start(static_cast<int>(kMaxScanRecords));
  EXPECT_TRUE(r.known("scan-0"));
  EXPECT_FALSE(r.known("scan-1"));
  EXPECT_EQ(r.registry->order.size(), kMaxScanRecords);
}

}  // namespace
}  // namespace printer::scan
