#pragma once
// The daemon-based slice runner: resolves the slice profile, builds the configuration document,
// starts a daemon, drives one job through it and ends it. A cancel kills the daemon's process
// group at once, whatever phase the run is in.
#include <functional>
#include <memory>

#include "slicing/service.hpp"

namespace base {
class Runtime;
}
namespace profile::store {
class PresetStore;
}

namespace slicing {

class DaemonRunner : public SliceRunner {
 public:
  DaemonRunner(std::shared_ptr<profile::store::PresetStore> store, base::Runtime& runtime);
  std::function<void()> start(SliceFileParams params,
                              std::function<void(RunOutcome)> done) override;

 private:
  std::shared_ptr<profile::store::PresetStore> store_;
  base::Runtime& runtime_;
};

}  // namespace slicing
