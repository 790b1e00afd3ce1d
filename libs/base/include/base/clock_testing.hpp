#pragma once
// Clocks whose readings a test gives: the monotonic or the wall time comes from the test's own
// function (a field it moves), the other reading and the waits from the real clock.
#include <functional>
#include <memory>

#include "base/clock.hpp"

namespace base::testing {

class ReadingClock final : public Clock {
 public:
  std::function<time_point()> steady;
  std::function<std::chrono::system_clock::time_point()> wall;

  time_point now() const override { return steady ? steady() : Clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return wall ? wall() : Clock::wall_now();
  }
};

inline std::shared_ptr<const Clock> steady_reading(std::function<Clock::time_point()> now) {
  auto clock = std::make_shared<ReadingClock>();
  clock->steady = std::move(now);
  return clock;
}

inline std::shared_ptr<const Clock> wall_reading(
    std::function<std::chrono::system_clock::time_point()> now) {
  auto clock = std::make_shared<ReadingClock>();
  clock->wall = std::move(now);
  return clock;
}

}  // namespace base::testing
