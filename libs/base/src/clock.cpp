#include "printer/clock.hpp"

namespace printer {
namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  duration real(duration nominal) const override { return nominal; }
};

class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double speedup)
      : speedup_(speedup > 0 ? speedup : 1.0), origin_(std::chrono::steady_clock::now()) {}
  time_point now() const override {
    auto real_elapsed = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<duration>(real_elapsed * speedup_);
  }
  duration real(duration nominal) const override {
    return std::chrono::duration_cast<duration>(nominal / speedup_);
  }

 private:
  double speedup_;
  time_point origin_;
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::shared_ptr<const Clock> scaled_clock(double speedup) {
  return std::make_shared<const ScaledClock>(speedup);
}

}  // namespace printer
