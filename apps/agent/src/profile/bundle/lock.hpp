#pragma once
// The apply lock: row 1 of the `apply_lock` table. A bundle apply or rollback writes its name into
// `held_by` for as long as it rewrites presets on disk; profile-changing methods are refused
// meanwhile.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "profile/bundle/error.hpp"

namespace db {
class SharedDb;
}

namespace profile::bundle::lock {

// BusyApply while `held_by` holds a text. A free lock, a missing row and a failing query all
// answer success: a broken lock table must never make the profile methods unusable. Takes the
// connection's lock only for the one query.
std::expected<void, BundleError> apply_lock_holder(db::SharedDb& store);

// Proof that the lock is held; releasing it on every way out (return, error, exception,
// cancellation of the owning task), ignoring a failure of the release.
class ApplyLockGuard {
 public:
  explicit ApplyLockGuard(std::shared_ptr<db::SharedDb> db) : db_(std::move(db)) {}
  ApplyLockGuard(ApplyLockGuard&&) noexcept = default;
  ApplyLockGuard& operator=(ApplyLockGuard&&) = delete;
  ApplyLockGuard(const ApplyLockGuard&) = delete;
  ~ApplyLockGuard();

 private:
  std::shared_ptr<db::SharedDb> db_;
};

// Test and set under one hold of the connection's lock. BusyApply when a holder is recorded (an
// empty text counts); Io when the write fails. A failed read counts as free: the write decides.
std::expected<ApplyLockGuard, BundleError> acquire_apply_lock(std::shared_ptr<db::SharedDb> db,
                                                              std::string_view holder);

// Clears both columns; a failure is ignored.
void release_apply_lock(db::SharedDb& db);

// At start-up, after recovery: a row still held was left by a process that ended mid-operation
// and would refuse every bundle operation and gated method forever. Returns the old holder.
std::optional<std::string> clear_stale_lock(db::SharedDb& db);

}  // namespace profile::bundle::lock
