/*
 * Wraps the connection-level functions so that each call holds the shared connection's lock from
 * start to end.
 */
#include "profile/suggestions/units.hpp"

#include <optional>

#include "profile/guarded.hpp"

namespace profile::suggestions {

std::expected<Suggestion, ProfileError> get(db::SharedDb& db, const std::string& id) {
  return get(*db.lock(), id);
}

std::expected<std::vector<Suggestion>, ProfileError> list(db::SharedDb& db,
                                                          const SuggestionFilter& filter) {
  return list(*db.lock(), filter);
}

std::expected<void, ProfileError> transition(db::SharedDb& db, const std::string& id, bool reject) {
  return transition(*db.lock(), id, reject);
}

std::expected<Suggestion, ProfileError> propose(db::SharedDb& db, const NewSuggestion& s) {
  auto conn = db.lock();
  // Declared after `conn`, so it is destroyed first: an uncommitted transaction ends while the
  // lock is still held.
  std::optional<db::Transaction> tx;
  if (auto begun = guarded([&] { tx.emplace(conn.get(), db::Transaction::Mode::Immediate); });
      !begun) {
    return std::unexpected(begun.error());
  }
  // The savepoint inside `insert` nests in this transaction, so the early returns below leave
  // nothing stored.
  auto id = insert(conn.get(), s);
  if (!id) return std::unexpected(id.error());
  auto stored = get(conn.get(), *id);
  if (!stored) return std::unexpected(stored.error());
  if (auto done = guarded([&] { tx->commit(); }); !done) return std::unexpected(done.error());
  return stored;
}

}  // namespace profile::suggestions
