#pragma once
// Test support: a slice runner whose runs end only when the test finishes them.
#include <functional>
#include <mutex>

#include "slicing/service.hpp"

namespace dispatch::testing {

struct HeldRunner : slicing::SliceRunner {
  std::mutex m;
  std::function<void(slicing::RunOutcome)> pending;
  std::function<void()> start(slicing::SliceFileParams,
                              std::function<void(slicing::RunOutcome)> done) override {
    std::lock_guard lock(m);
    pending = std::move(done);
    return [] {};
  }
  void finish(slicing::RunOutcome o) {
    std::function<void(slicing::RunOutcome)> f;
    {
      std::lock_guard lock(m);
      f = std::move(pending);
    }
    f(std::move(o));
  }
};

}  // namespace dispatch::testing
