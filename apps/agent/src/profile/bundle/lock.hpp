#pragma once
// The apply lock: row 1 of the `apply_lock` table. A bundle apply or rollback writes its name into
// `held_by` for as long as it rewrites presets on disk; profile-changing methods are refused
// meanwhile.
//
// A lock this process took never outlives its operation: when the release cannot be written (a
// full disk), the process remembers the holder it wrote and, at every later look at the lock
// (the gate, an acquire), counts that row as free and writes the release again.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/bundle/error.hpp"

namespace db {
class SharedDb;
class Connection;
}  // namespace db

namespace profile::bundle::lock {

// BusyApply while `held_by` holds a text that is not an ended operation of this process. A free
// lock, a missing row and a failing query all answer success: a broken lock table must never
// make the profile methods unusable. Takes the connection's lock only for the look.
std::expected<void, BundleError> apply_lock_holder(db::SharedDb& store);

// A step that closes an operation in the database (a failed apply's row marked failed); it
// throws when its write fails.
using ClosingStep = std::function<void(db::Connection&)>;

// Proof that the lock is held; releasing it on every way out (return, error, exception,
// cancellation of the owning task). A release that cannot be written is not reported: it is
// written again at the next look at the lock.
class ApplyLockGuard {
 public:
  ApplyLockGuard(ApplyLockGuard&&) noexcept = default;
  ApplyLockGuard& operator=(ApplyLockGuard&&) = delete;
  ApplyLockGuard(const ApplyLockGuard&) = delete;
  ~ApplyLockGuard();

  // Written with the release, in one transaction, and written again with it when that fails.
  void close_with(ClosingStep step);

 private:
  friend std::expected<ApplyLockGuard, BundleError> acquire_apply_lock(
      std::shared_ptr<db::SharedDb> db, std::string_view holder);
  ApplyLockGuard(std::shared_ptr<db::SharedDb> db, std::string held_by, std::string acquired_at);

  std::shared_ptr<db::SharedDb> db_;
  std::string held_by_;
  std::string acquired_at_;
  std::vector<ClosingStep> closing_;
};

// Test and set under one hold of the connection's lock. BusyApply when a holder is recorded (an
// empty text counts) that is not an ended operation of this process; Io when the write fails. A
// failed read counts as free: the write decides.
std::expected<ApplyLockGuard, BundleError> acquire_apply_lock(std::shared_ptr<db::SharedDb> db,
                                                              std::string_view holder);

// Clears both columns; a failure is ignored.
void release_apply_lock(db::SharedDb& db);

// At start-up, after recovery: a row still held was left by a process that ended mid-operation
// and would refuse every bundle operation and gated method forever. Returns the old holder.
std::optional<std::string> clear_stale_lock(db::SharedDb& db);

}  // namespace profile::bundle::lock
