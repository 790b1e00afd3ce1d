/*
 * Writes a filament's physics into the extra JSON of its catalog entry: an import changes the row
 * whatever its source, while a user's edit goes into a user row, forked from the shipped one if
 * needed. Both hold the connection's lock and an immediate transaction across the read and the
 * write, so the row they decide on can't change in between.
 */
#include "profile/filament/catalog_physics.hpp"

#include "profile/filament/filament_catalog_user.hpp"
#include "record/json.hpp"

namespace profile::filament {

std::expected<void, std::string> import_physics(db::SharedDb& db, std::string key,
                                                const std::string& name,
                                                const nlohmann::json& physics) {
  // user.a becomes cloud.user.a. A key that already starts with "cloud." doesn't match, so it
  // never gets a second prefix.
  if (key.starts_with("user.")) key = "cloud." + key;
  auto conn = db.lock();
  db::Connection& c = conn.get();
  // Optional so that the transaction can begin inside the try and still outlive it. It is declared
  // after conn and so destroyed before it, while the lock is still held.
  std::optional<db::Transaction> tx;
  try {
    tx.emplace(c, db::Transaction::Mode::Immediate);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("begin failed: ") + e.what());
  }
  std::optional<FilamentCatalogEntry> entry;
  try {
    entry = get(c, key);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("catalog get: ") + e.what());
  }
  try {
    const auto now = now_rfc3339();
    if (!entry) {
      FilamentCatalogEntry made{
          .key = key,
          .source = FilamentCatalogSource::User,
          .vendor = "",
          .name = name,
          .material = "",
          .color = std::nullopt,
          .color_hex = std::nullopt,
          .description = std::nullopt,
          .image_url = std::nullopt,
          .extra = nlohmann::json::object(),
          .revision = 1,
          .created_at = now,
          .updated_at = now,
          .deleted_at = std::nullopt,
      };
      made.extra["physics"] = physics;
      if (auto written = upsert_user(c, made); !written) {
        return std::unexpected("catalog upsert: " + written.error());
      }
    } else {
      // The other members of extra are kept. A value that isn't an object gives way to an empty
      // one, because indexing an array or string by name throws.
      nlohmann::json extra = entry->extra.is_object() ? entry->extra : nlohmann::json::object();
      extra["physics"] = physics;
      // Sets just these two columns, so source, revision and deletion mark stay as they were.
      c.execute("UPDATE filament_catalog SET extra_json = ?2, updated_at = ?3 WHERE key = ?1", key,
                record::to_compact(extra), now);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("catalog upsert: ") + e.what());
  }
  try {
    tx->commit();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("commit failed: ") + e.what());
  }
  return {};
}

std::expected<FilamentCatalogEntry, PhysicsWriteError> write_user_physics(
    db::SharedDb& db, const std::string& key, const nlohmann::json& physics,
    const ForkTexts& fork) {
  using Kind = PhysicsWriteError::Kind;
  auto conn = db.lock();
  db::Transaction tx(conn.get(), db::Transaction::Mode::Immediate);
  auto found = get(conn.get(), key);
  if (!found) return std::unexpected(PhysicsWriteError{Kind::UnknownEntry, key});
  FilamentCatalogEntry entry = std::move(*found);
  const auto now = now_rfc3339();
  if (entry.source != FilamentCatalogSource::User) {
    entry.key = user_key_for(entry.key);
    entry.source = FilamentCatalogSource::User;
    entry.created_at = now;
    // The increment below makes this 1 for a new fork; an existing user row at revision 4 goes to
    // 5.
    entry.revision = 0;
    if (fork.vendor) entry.vendor = *fork.vendor;
    if (fork.material) entry.material = *fork.material;
    if (auto user = get(conn.get(), entry.key);
        user && user->source == FilamentCatalogSource::User) {
      entry.created_at = user->created_at;
      entry.revision = user->revision;
    }
  }
  if (!entry.extra.is_object()) entry.extra = nlohmann::json::object();
  entry.extra["physics"] = physics;
  entry.revision += 1;
  entry.updated_at = now;
  if (auto r = upsert_user(conn.get(), entry); !r) {
    return std::unexpected(PhysicsWriteError{Kind::Refused, r.error()});
  }
  // Read back before the commit, so the result is the row as this transaction left it, and a
  // missing row returns without committing.
  auto stored = get(conn.get(), entry.key);
  if (!stored) return std::unexpected(PhysicsWriteError{Kind::UnknownEntry, entry.key});
  tx.commit();
  return std::move(*stored);
}

}  // namespace profile::filament
