#pragma once
// What the bundle methods and the sync poller share: the profile root, the database handle that
// holds the bundle rows and the apply lock, the bundle channel, the sync switches and the last
// accepted revocation list (which local imports honour as well).
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/broadcast.hpp"
#include "base/wake.hpp"
#include "core/events.hpp"
#include "record/datetime.hpp"

namespace db {
class SharedDb;
}

namespace profile::presets {
class ReloadablePresets;
}  // namespace profile::presets

namespace profile::bundle {

struct Revocations {
  std::vector<std::string> key_ids;
  std::optional<record::DateTime> issued_at;  // of the keys document they came from
};

struct BundleContext {
  std::filesystem::path root;
  std::shared_ptr<db::SharedDb> db;
  base::Broadcast<core::BundleEvent> events{64};
  std::string agent_version;
  base::Wake sync_wake;
  std::atomic<bool> sync_disabled{true};
  // The store over this root, which an apply or rollback holds off and reloads (none: no store
  // to tell, as in tests of the bundle code alone).
  std::shared_ptr<profile::presets::ReloadablePresets> presets;

  Revocations revocations() const {
    std::lock_guard lock(mutex_);
    return revocations_;
  }
  void set_revocations(Revocations r) {
    std::lock_guard lock(mutex_);
    revocations_ = std::move(r);
  }

 private:
  mutable std::mutex mutex_;
  Revocations revocations_;
};

}  // namespace profile::bundle
