#pragma once
// A signal that ends a wakeable wait early ("look now", base::Clock::sleep_for); raised from any
// thread. One pending signal at most: several signals before a wait count as one.
#include <atomic>

namespace base {

class Wake {
 public:
  void notify() { pending_.store(true); }
  // Whether a signal was pending; clears it.
  bool take() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
};

}  // namespace base
