#pragma once
// The one source of time for everything in the printer module that waits, expires or backs off:
// the session's ping tick and silence checks, the reconnect waits and the request time-outs.
// Code measures and logs nominal time (`now`, durations as written in the code) and asks the
// clock how long to really wait (`real`). The agent runs on the system clock, where both are the
// same; tests make a scaled clock so that the 90-second silence check takes under a second.
#include <chrono>
#include <memory>

namespace printer {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Nominal monotonic time.
  virtual time_point now() const = 0;
  // How long a timer really waits for `nominal`.
  virtual duration real(duration nominal) const = 0;
};

// The agent's clock: real time.
std::shared_ptr<const Clock> system_clock();

// Nominal time runs `speedup` times faster than real time (tests only construct it).
std::shared_ptr<const Clock> scaled_clock(double speedup);

}  // namespace printer
