#include "profile/bundle/lock.hpp"

#include <optional>
#include <string>

#include "base/log.hpp"
#include "core/row_readers.hpp"
#include "core/db.hpp"
#include "record/datetime.hpp"

namespace profile::bundle::lock {

std::expected<void, BundleError> apply_lock_holder(db::SharedDb& store) {
  std::optional<std::optional<std::string>> held_by;
  try {
    auto conn = store.lock();
    held_by = conn->prepare_cached("SELECT held_by FROM apply_lock WHERE id=1")
                  .query_optional([](const db::Row& r) { return r.opt_text(0); });
  } catch (const std::exception& e) {
    base::log::warn("apply lock query failed", {{"e", std::string_view(e.what())}});
    return {};
  }
  if (held_by && *held_by) return std::unexpected(BundleError::busy_apply());
  return {};
}

namespace {
std::optional<std::optional<std::string>> read_holder(db::Db& conn) {
  return conn.prepare_cached("SELECT held_by FROM apply_lock WHERE id=1")
      .query_optional([](const db::Row& r) { return r.opt_text(0); });
}
}  // namespace

ApplyLockGuard::~ApplyLockGuard() {
  if (db_) release_apply_lock(*db_);
}

std::expected<ApplyLockGuard, BundleError> acquire_apply_lock(std::shared_ptr<db::SharedDb> db,
                                                              std::string_view holder) {
  {
    auto conn = db->lock();
    std::optional<std::optional<std::string>> held;
    try {
      held = read_holder(conn.get());
    } catch (const std::exception&) {
      held.reset();
    }
    if (held && *held) return std::unexpected(BundleError::busy_apply());
    try {
      conn->prepare("UPDATE apply_lock SET held_by=?1, acquired_at=?2 WHERE id=1")
          .execute(std::string(holder),
                   record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false));
    } catch (const std::exception& e) {
      return std::unexpected(BundleError::io(e.what()));
    }
  }
  return ApplyLockGuard(std::move(db));
}

void release_apply_lock(db::SharedDb& db) { db::rows::release_apply_lock(db); }

std::optional<std::string> clear_stale_lock(db::SharedDb& db) {
  std::optional<std::optional<std::string>> held;
  try {
    auto conn = db.lock();
    held = read_holder(conn.get());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!held || !*held) return std::nullopt;
  release_apply_lock(db);
  return **held;
}

}  // namespace profile::bundle::lock
