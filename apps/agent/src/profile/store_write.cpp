/*
 * Stores a preset change as one unit made of database events and a JSON file, and can also store
 * events alone. Events are appended first, inside an open transaction, because they can still be
 * rolled back if the file write fails. The file system takes no part in that transaction, so a
 * failed commit is answered by undoing the file by hand.
 */
#include "profile/store_write.hpp"

#include <system_error>

#include "base/log.hpp"
#include "profile/preset_files.hpp"

namespace profile::store {
namespace fs = std::filesystem;

namespace {

// Stops at the first event that fails and leaves the earlier ones in the database, so the caller
// must have a transaction open to roll them back.
std::expected<std::vector<AppendedEvent>, ProfileError> append_all(
    db::Connection& conn, const EventHmacKey& key, std::span<const ProfileEvent> events,
    const server::CallContext* call) {
  std::vector<AppendedEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    auto appended = event_log::append(conn, key, e, call);
    if (!appended) return std::unexpected(appended.error());
    out.push_back(std::move(*appended));
  }
  return out;
}

// Puts the file back as it was before a change whose transaction did not commit.
void restore_file(const fs::path& root, const PresetWrite& write) {
  if (write.previous) {
    if (auto r = write_json_atomic(root, *write.previous); !r) {
      base::log::error("preset file not restored after a failed commit",
                       {{"preset_id", write.previous->id.to_string()}, {"error", r.error().text()}});
    }
    return;
  }
  auto path = preset_path(root, write.next->kind, write.next->source, write.next->id,
                          write.next->vendor_id);
  if (!path) return;
  // The error code overload keeps a failed removal from throwing, so the caller still returns the
  // commit error.
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace

std::string_view kind_name(record::PresetKind kind) {
  switch (kind) {
    case record::PresetKind::Machine: return "Machine";
    case record::PresetKind::Process: return "Process";
    case record::PresetKind::Filament: return "Filament";
    case record::PresetKind::Extruder: return "Extruder";
  }
  return "Machine";
}

std::expected<std::vector<AppendedEvent>, ProfileError> write_change(
    db::Connection& conn, const EventHmacKey& key, const fs::path& root, const PresetWrite& write,
    std::span<const ProfileEvent> events, const server::CallContext* call) {
  // Held in an optional so that it outlives the try block that opens it. Every early return below
  // destroys it uncommitted.
  std::optional<db::Transaction> tx;
  try {
    // Immediate mode takes SQLite's write lock at the start, so a busy database is noticed before
    // the file is touched.
    tx.emplace(conn, db::Transaction::Mode::Immediate);
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::sqlite(e.what()));
  }
  auto appended = append_all(conn, key, events, call);
  if (!appended) return appended;  // the transaction rolls back as it goes out of scope
  // Written before the commit, since a committed transaction could no longer be taken back if this
  // write failed.
  if (auto w = write_json_atomic(root, *write.next); !w) return std::unexpected(w.error());
  try {
    tx->commit();
  } catch (const std::exception& e) {
    restore_file(root, write);
    return std::unexpected(ProfileError::sqlite(e.what()));
  }
  return appended;
}

std::expected<std::vector<AppendedEvent>, ProfileError> append_events(
    db::Connection& conn, const EventHmacKey& key, std::span<const ProfileEvent> events,
    const server::CallContext* call) {
  try {
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    auto appended = append_all(conn, key, events, call);
    if (!appended) return appended;
    tx.commit();
    return appended;
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::sqlite(e.what()));
  }
}

}  // namespace profile::store
