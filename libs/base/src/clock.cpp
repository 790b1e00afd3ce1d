/*
 * Gives coroutines a clock to wait on, with a variant whose time runs at a chosen multiple of the
 * steady clock. The sleeps measure what is left in the clock's own time with now(), then pass it
 * through real() to get the length the timer must wait. The two must agree in any subclass, or
 * sleeps end at the wrong moment.
 */
#include "base/clock.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {
namespace {

class SystemClock final : public Clock {};

class ScaledClock final : public Clock {
 public:
  // A speedup of zero, below zero or NaN becomes 1.0, so real() never divides by zero.
  explicit ScaledClock(double speedup)
      : speedup_(speedup > 0 ? speedup : 1.0), origin_(std::chrono::steady_clock::now()) {}
  time_point now() const override {
    auto real_elapsed = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<duration>(real_elapsed * speedup_);
  }
  duration real(duration nominal) const override {
    // At a speedup of 60, a nominal minute is one real second.
    return std::chrono::duration_cast<duration>(nominal / speedup_);
  }

 private:
  double speedup_;
  time_point origin_;
};

}  // namespace

boost::asio::awaitable<void> Clock::sleep_until(time_point deadline) const {
  const time_point at = now();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  deadline > at ? real(deadline - at) : duration::zero());
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> Clock::sleep_for(duration d, Wake* wake) const {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto end = now() + d;
  // A wake signal is a flag, so a wakeable wait looks at it every tenth of a second.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // The end is tested before the flag, so a wake raised during the last slice is left untaken, and
  // a d of zero returns without looking at it.
  while (now() < end) {
    if (wake && wake->take()) co_return;
    auto left = real(end - now());
    timer.expires_after(wake ? std::min<duration>(left, kSlice) : left);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::shared_ptr<const Clock> scaled_clock(double speedup) {
  return std::make_shared<const ScaledClock>(speedup);
}

}  // namespace base
