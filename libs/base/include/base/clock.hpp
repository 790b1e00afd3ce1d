#pragma once
// The one source of time for code that waits, expires, retries or backs off: the printer
// sessions' ticks and silence checks, reconnect waits and request time-outs, the job watcher, the
// bundle poller's back-off, the error uploader's retries, token expiry, suggestion expiry, the
// upload progress pacing and the streamed replies' silence limit.
// Code measures and logs nominal time (`now`, `wall_now`, durations as written in the code) and
// asks the clock how long to really wait (`real`), or lets it wait (`sleep_until`, `sleep_for`).
// The agent runs on the system clock, where nominal and real time are the same; tests make a
// scaled clock so that a 90-second silence check takes under a second, or a clock of their own
// that overrides what they steer.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/wake.hpp"

namespace base {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Nominal monotonic time: deadlines, silences, back-offs, pacing.
  virtual time_point now() const { return std::chrono::steady_clock::now(); }
  // Wall time: expiry stamps and the times events and rows carry.
  virtual std::chrono::system_clock::time_point wall_now() const {
    return std::chrono::system_clock::now();
  }
  // How long a timer really waits for `nominal`.
  virtual duration real(duration nominal) const { return nominal; }

  // Waits on the calling coroutine's executor until `deadline` of now().
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) const;
  // Waits `d`; with `wake` given, a signal pending on it (already, or arriving meanwhile) ends the
  // wait at once and is consumed.
  virtual boost::asio::awaitable<void> sleep_for(duration d, Wake* wake = nullptr) const;
};

// The agent's clock: real time.
std::shared_ptr<const Clock> system_clock();

// Nominal monotonic time runs `speedup` times faster than real time (tests only construct it).
std::shared_ptr<const Clock> scaled_clock(double speedup);

}  // namespace base
