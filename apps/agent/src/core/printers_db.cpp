/*
 * Keeps the printers table: lookups, single-column setters, and the larger operations built from
 * them, which add, change and remove printers. Rows are found by id, or by address through
 * find_by_address, which accepts any spelling with the same normal form; adding and ensuring both
 * go through it, so they reuse a registered printer. The saved API key lives outside the database
 * and the row holds only a reference to it, so removing a printer and forgetting a key must each
 * order their two deletions with care.
 */
#include "core/printers_db.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/ulid.hpp"
#include "core/printer_address.hpp"

namespace printers_db {
namespace {

// added_at counts whole seconds, so printers added within the same second have no fixed order
// between them.
constexpr std::string_view kListPrinters =
    "SELECT id, name, address, kind, api_key_keystore_ref, camera_url, added_at FROM printers "
    "ORDER BY added_at";
constexpr std::string_view kFindByAddress =
    "SELECT id, name, address, kind, api_key_keystore_ref, camera_url, added_at FROM printers "
    "WHERE address = ?1";
constexpr std::string_view kFindById =
    "SELECT id, name, address, kind, api_key_keystore_ref, camera_url, added_at FROM printers "
    "WHERE id = ?1";
// A new row starts with no key reference; set_api_key_ref fills it in later.
constexpr std::string_view kInsert =
    "INSERT INTO printers (id, name, address, kind, api_key_keystore_ref, camera_url, added_at) "
    "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6)";
constexpr std::string_view kSetName = "UPDATE printers SET name = ?1 WHERE id = ?2";
constexpr std::string_view kSetAddress = "UPDATE printers SET address = ?1 WHERE id = ?2";
constexpr std::string_view kSetCamera = "UPDATE printers SET camera_url = ?1 WHERE id = ?2";
constexpr std::string_view kSetKeyRef =
    "UPDATE printers SET api_key_keystore_ref = ?1 WHERE id = ?2";
constexpr std::string_view kSetKind = "UPDATE printers SET kind = ?1 WHERE id = ?2";
constexpr std::string_view kDelete = "DELETE FROM printers WHERE id = ?1";

// Reads by position, so the three SELECT statements above must list the same columns in this
// order. Only the key reference and the camera URL may be NULL.
PrinterRow read_row(const db::Row& r) {
  return PrinterRow{
      .id = r.text(0),
      .name = r.text(1),
      .address = r.text(2),
      .kind = r.text(3),
      .api_key_keystore_ref = r.opt_text(4),
      .camera_url = r.opt_text(5),
      .added_at = r.i64(6),
  };
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const record::Shape& PrinterRow::record_shape() {
  using R = PrinterRow;
  static const auto shape = record::Shape::record<R>(
      "PrinterRow", {
                        record::field("id", &R::id),
                        record::field("name", &R::name),
                        record::field("address", &R::address),
                        record::field("kind", &R::kind),
                        record::field("api_key_keystore_ref", &R::api_key_keystore_ref),
                        record::field("camera_url", &R::camera_url),
                        record::field("added_at", &R::added_at),
                    });
  return shape;
}

nlohmann::json to_json(const PrinterRow& row) { return record::to_value(row); }

std::vector<PrinterRow> list_printers(db::Connection& conn) {
  return conn.prepare_cached(kListPrinters).query_map(read_row);
}

// Tries the stored text first, then compares normal forms over the whole list. The first step also
// finds an address that has no normal form, provided it is written exactly as stored.
std::optional<PrinterRow> find_by_address(db::Connection& conn, std::string_view address) {
  if (auto exact = conn.prepare_cached(kFindByAddress).query_optional(read_row, address)) {
    return exact;
  }
  // The same printer written another way: a registry holds a handful of printers.
  const auto wanted = normal_address(address);
  if (!wanted) return std::nullopt;
  for (auto& row : list_printers(conn)) {
    // wanted holds a value here, so a stored address without a normal form can't match. The row
    // may be moved out because the list is a temporary of this loop.
    if (normal_address(row.address) == wanted) return std::move(row);
  }
  return std::nullopt;
}

std::optional<PrinterRow> find_by_id(db::Connection& conn, std::string_view id) {
  return conn.prepare_cached(kFindById).query_optional(read_row, id);
}

PrinterRow insert_printer(db::Connection& conn, std::string_view name, std::string_view address,
                          std::string_view kind, const std::optional<std::string>& camera_url) {
  PrinterRow row{
      .id = base::new_ulid(),
      .name = std::string(name),
      .address = std::string(address),
      .kind = std::string(kind),
      .api_key_keystore_ref = std::nullopt,
      .camera_url = camera_url,
      .added_at = now_seconds(),
  };
  // The caller gets the row built above, not one read back, so its values must stay the same as
  // those bound here.
  conn.execute(kInsert, row.id, row.name, row.address, row.kind, row.camera_url, row.added_at);
  return row;
}

PrinterRow upsert_printer(db::Connection& conn, std::string_view name, std::string_view address,
                          std::string_view kind, const std::optional<std::string>& camera_url) {
  auto existing = find_by_address(conn, address);
  if (!existing) return insert_printer(conn, name, address, kind, camera_url);
  // The kind passed in is used only for a new printer; a registered one keeps its own.
  conn.execute(kSetName, name, existing->id);
  if (camera_url) conn.execute(kSetCamera, *camera_url, existing->id);
  // Repeats the stored changes in the copy read earlier, which saves a second query.
  existing->name = std::string(name);
  if (camera_url) existing->camera_url = camera_url;
  return *existing;
}

PrinterRow ensure_printer(db::Connection& conn, std::string_view name, std::string_view address,
                          std::string_view kind) {
  if (auto existing = find_by_address(conn, address)) return *existing;
  return insert_printer(conn, name, address, kind, std::nullopt);
}

bool set_camera_url(db::Connection& conn, std::string_view id,
                    const std::optional<std::string>& camera_url) {
  // SQLite counts the rows matched, even if the value stays the same, so false means that no
  // printer has this id. An absent URL is stored as NULL.
  return conn.execute(kSetCamera, camera_url, id) > 0;
}

UpdateOutcome update_printer(db::Connection& conn, std::string_view id,
                             const PrinterChange& change) {
  UpdateOutcome out;
  {
    // Immediate mode takes the write lock at the start, so no other connection can add a clashing
    // address between the check and the updates.
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    if (change.address) {
      auto before = find_by_id(conn, id);
      out.address_changed = before && before->address != *change.address;
      // One printer written two ways would be two printers: refused, as `add` takes the same
      // printer for one.
      const auto wanted = normal_address(*change.address);
      // For an unknown id the list is empty: no clash is reported, the updates match nothing and
      // row ends up empty.
      for (auto& other : before ? list_printers(conn) : std::vector<PrinterRow>()) {
        // Skipping the printer itself lets its own address be written another way.
        if (other.id == id) continue;
        if (other.address == *change.address ||
            (wanted && normal_address(other.address) == wanted)) {
          out.clash = std::move(other);
          out.row = std::move(before);
          return out;
        }
      }
    }
    if (change.name) conn.execute(kSetName, *change.name, id);
    if (change.address) conn.execute(kSetAddress, *change.address, id);
    // The outer optional says whether to touch the camera at all; the inner one is the new value,
    // where none clears the column.
    if (change.camera_url) set_camera_url(conn, id, *change.camera_url);
    tx.commit();
  }
  out.row = find_by_id(conn, id);
  return out;
}

bool set_api_key_ref(db::Connection& conn, std::string_view id,
                     const std::optional<std::string>& reference) {
  return conn.execute(kSetKeyRef, reference, id) > 0;
}

bool set_kind(db::Connection& conn, std::string_view id, std::string_view kind) {
  return conn.execute(kSetKind, kind, id) > 0;
}

bool delete_printer(db::Connection& conn, std::string_view id) {
  return conn.execute(kDelete, id) > 0;
}

RemoveOutcome remove_printer(db::Connection& conn, std::string_view id,
                             const DeleteKey& delete_key) {
  // Read before the delete, because the key reference disappears with the row.
  const auto row = find_by_id(conn, id);
  if (!row) return RemoveOutcome::NotFound;
  if (!delete_printer(conn, id)) return RemoveOutcome::NotFound;
  if (row->api_key_keystore_ref) {
    // The row can no longer be brought back, so a failure of any type becomes an outcome instead
    // of an exception. An error from the delete above does propagate, with the key still
    // untouched.
    try {
      delete_key(*row->api_key_keystore_ref);
    } catch (...) {
      return RemoveOutcome::RemovedKeyKept;
    }
  }
  return RemoveOutcome::Removed;
}

ForgetOutcome forget_api_key(db::Connection& conn, std::string_view id,
                             const DeleteKey& delete_key) {
  const auto row = find_by_id(conn, id);
  if (!row) return ForgetOutcome::NotFound;
  if (row->api_key_keystore_ref) {
    // The key goes before the reference, the reverse of remove_printer: here the row survives, and
    // clearing the reference first would lose track of a key that could not be deleted.
    delete_key(*row->api_key_keystore_ref);
    set_api_key_ref(conn, id, std::nullopt);
  }
  return ForgetOutcome::Cleared;
}

}  // namespace printers_db
