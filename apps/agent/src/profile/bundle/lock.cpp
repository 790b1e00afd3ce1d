#include "profile/bundle/lock.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "core/db.hpp"
#include "core/row_readers.hpp"
#include "record/datetime.hpp"

namespace profile::bundle::lock {

namespace {

struct Row {
  std::optional<std::string> held_by;
  std::optional<std::string> acquired_at;
};

std::optional<Row> read_row(db::Db& conn) {
  return conn.prepare_cached("SELECT held_by, acquired_at FROM apply_lock WHERE id=1")
      .query_optional([](const db::Row& r) {
        return Row{r.opt_text(0), r.opt_text(1)};
      });
}

// An operation of this process that has ended but whose closing could not be written: the row
// may still name it (both columns as it wrote them, so no other holder is ever taken for it) and
// its closing steps are still to be written.
struct Unclosed {
  std::weak_ptr<db::SharedDb> db;
  db::SharedDb* db_address;
  std::string held_by;
  std::string acquired_at;
  std::vector<ClosingStep> steps;

  bool named_by(const std::optional<Row>& row) const {
    return row && row->held_by == held_by && row->acquired_at == acquired_at;
  }
};

// Few ever: one per operation ended while the disk was full, until the next look writes them.
constexpr std::size_t kMaxUnclosed = 64;
std::mutex g_unclosed_mutex;
std::vector<Unclosed> g_unclosed;

void remember(Unclosed unclosed) {
  std::lock_guard lock(g_unclosed_mutex);
  std::erase_if(g_unclosed, [](const Unclosed& u) { return u.db.expired(); });
  if (g_unclosed.size() >= kMaxUnclosed) g_unclosed.erase(g_unclosed.begin());
  g_unclosed.push_back(std::move(unclosed));
}

std::vector<Unclosed> take_unclosed(const db::SharedDb& store) {
  std::lock_guard lock(g_unclosed_mutex);
  std::vector<Unclosed> mine;
  std::erase_if(g_unclosed, [&](Unclosed& u) {
    if (u.db.expired()) return true;
    if (u.db_address != &store) return false;
    mine.push_back(std::move(u));
    return true;
  });
  return mine;
}

// The closing steps and, when the row is the operation's, the release, as one write. False
// when it failed: then nothing of it was written.
bool write_closing(db::Db& conn, const std::vector<ClosingStep>& steps, const Unclosed* clear) {
  if (steps.empty() && !clear) return true;
  try {
    if (steps.empty()) {
      conn.execute(
          "UPDATE apply_lock SET held_by=NULL, acquired_at=NULL WHERE id=1 AND held_by=?1 AND "
          "acquired_at=?2",
          clear->held_by, clear->acquired_at);
      return true;
    }
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    for (const auto& step : steps) step(conn);
    if (clear && !db::rows::clear_apply_lock(conn)) return false;
    tx.commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes what ended operations of this process left unwritten on this connection; answers
// whether the row (as read afterwards) names one of them that is still unwritten, which counts
// as free.
bool settle_unclosed(db::SharedDb& store, db::Db& conn, std::optional<Row>& row) {
  auto pending = take_unclosed(store);
  if (pending.empty()) return false;
  bool row_is_ours = false;
  for (auto& unclosed : pending) {
    const bool named = unclosed.named_by(row);
    if (write_closing(conn, unclosed.steps, named ? &unclosed : nullptr)) {
      if (named) row = Row{};
      continue;
    }
    row_is_ours = row_is_ours || named;
    remember(std::move(unclosed));
  }
  return row_is_ours;
}

// The row as seen under the connection's lock, after ended operations were written; none when
// it is free, missing or cannot be read.
std::optional<std::string> current_holder(db::SharedDb& store, db::Db& conn) {
  std::optional<Row> row;
  try {
    row = read_row(conn);
  } catch (const std::exception& e) {
    base::log::warn("apply lock query failed", {{"e", std::string_view(e.what())}});
    return std::nullopt;
  }
  if (settle_unclosed(store, conn, row)) return std::nullopt;
  if (!row) return std::nullopt;
  return row->held_by;
}

}  // namespace

std::expected<void, BundleError> apply_lock_holder(db::SharedDb& store) {
  auto conn = store.lock();
  if (current_holder(store, conn.get())) return std::unexpected(BundleError::busy_apply());
  return {};
}

ApplyLockGuard::ApplyLockGuard(std::shared_ptr<db::SharedDb> db, std::string held_by,
                               std::string acquired_at)
    : db_(std::move(db)), held_by_(std::move(held_by)), acquired_at_(std::move(acquired_at)) {}

void ApplyLockGuard::close_with(ClosingStep step) { closing_.push_back(std::move(step)); }

ApplyLockGuard::~ApplyLockGuard() {
  if (!db_) return;
  try {
    Unclosed ended{db_, db_.get(), held_by_, acquired_at_, std::move(closing_)};
    bool written = false;
    {
      auto conn = db_->lock();
      written = ended.steps.empty() ? db::rows::clear_apply_lock(conn.get())
                                    : write_closing(conn.get(), ended.steps, &ended);
    }
    if (!written) remember(std::move(ended));
  } catch (...) {
    // Out of memory while remembering: the row stays held until the next start.
  }
}

std::expected<ApplyLockGuard, BundleError> acquire_apply_lock(std::shared_ptr<db::SharedDb> db,
                                                              std::string_view holder) {
  std::string acquired_at =
      record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
  {
    auto conn = db->lock();
    if (current_holder(*db, conn.get())) return std::unexpected(BundleError::busy_apply());
    try {
      conn->prepare("UPDATE apply_lock SET held_by=?1, acquired_at=?2 WHERE id=1")
          .execute(std::string(holder), acquired_at);
    } catch (const std::exception& e) {
      return std::unexpected(BundleError::io(e.what()));
    }
  }
  return ApplyLockGuard(std::move(db), std::string(holder), std::move(acquired_at));
}

void release_apply_lock(db::SharedDb& db) { db::rows::release_apply_lock(db); }

std::optional<std::string> clear_stale_lock(db::SharedDb& db) {
  std::optional<Row> row;
  try {
    auto conn = db.lock();
    row = read_row(conn.get());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!row || !row->held_by) return std::nullopt;
  release_apply_lock(db);
  return *row->held_by;
}

}  // namespace profile::bundle::lock
