#pragma once
// The printers store: the registry of printers the user has added (table `printers`).
//
// Plain synchronous functions over the shared connection; the caller holds the database lock for
// the whole call. SQLite failures are thrown as db::SqliteError carrying SQLite's text. An id
// that matches no row is not a failure: the setters return false.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.hpp"
#include "record/record.hpp"

namespace printers_db {

struct PrinterRow {
  std::string id;  // ULID, made at insertion, never changed
  std::string name;
  std::string address;  // as entered; unique, and one printer per normal form
  std::string kind;     // "klipper", "vantrel", ...
  std::optional<std::string> api_key_keystore_ref;
  std::optional<std::string> camera_url;
  std::int64_t added_at = 0;  // Unix seconds

  bool operator==(const PrinterRow&) const = default;
  static const record::Shape& record_shape();
};

// The JSON value handed to the interface (absent optionals as null).
nlohmann::json to_json(const PrinterRow& row);

std::vector<PrinterRow> list_printers(db::Connection& conn);
// The printer at that address, written as given or another way of the same normal form
// (core/printer_address.hpp).
std::optional<PrinterRow> find_by_address(db::Connection& conn, std::string_view address);
std::optional<PrinterRow> find_by_id(db::Connection& conn, std::string_view id);

PrinterRow insert_printer(db::Connection& conn, std::string_view name, std::string_view address,
                          std::string_view kind, const std::optional<std::string>& camera_url);

// Adds the printer, or renames the one registered at that address (its id, kind, key reference
// and added_at stay; the camera URL changes only when one is given).
PrinterRow upsert_printer(db::Connection& conn, std::string_view name, std::string_view address,
                          std::string_view kind, const std::optional<std::string>& camera_url);

// The printer registered at that address as stored, inserted (without camera) when missing.
PrinterRow ensure_printer(db::Connection& conn, std::string_view name, std::string_view address,
                          std::string_view kind);

bool set_camera_url(db::Connection& conn, std::string_view id,
                    const std::optional<std::string>& camera_url);
bool set_api_key_ref(db::Connection& conn, std::string_view id,
                     const std::optional<std::string>& reference);
bool set_kind(db::Connection& conn, std::string_view id, std::string_view kind);

// The fields a caller changes; absent ones stay as stored. A camera URL given as none clears it.
struct PrinterChange {
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::optional<std::string>> camera_url;
};

struct UpdateOutcome {
  bool address_changed = false;   // an address was given and differs from the stored one
  std::optional<PrinterRow> row;  // as stored afterwards; none when no printer has that id
  // Another printer whose address is the given one, in any spelling of it (normal_address): the
  // change is then refused and nothing is stored.
  std::optional<PrinterRow> clash;
};

// Applies the change in one transaction: a refused field (an address another printer already
// has, as `clash` or, for a failure of the store, db::SqliteError) leaves every field as it was.
UpdateOutcome update_printer(db::Connection& conn, std::string_view id,
                             const PrinterChange& change);

// Deletes the printer's row. Its print history is never deleted with it: a printer that still has
// jobs is refused by the jobs' foreign key (db::SqliteError), and nothing changes. False when no
// printer has that id.
bool delete_printer(db::Connection& conn, std::string_view id);

// Deletes a keystore entry by reference; a missing entry counts as deleted. Throws on failure.
using DeleteKey = std::function<void(const std::string& reference)>;

enum class RemoveOutcome { NotFound, Removed, RemovedKeyKept };

// The removal as the user asks for it: the printer's row goes first; only then is its saved API
// key deleted, so a refused removal (a printer with print history) leaves row and key as they
// were.
// A key that cannot be deleted after the row is gone gives RemovedKeyKept (the caller logs it).
RemoveOutcome remove_printer(db::Connection& conn, std::string_view id,
                             const DeleteKey& delete_key);

enum class ForgetOutcome { NotFound, Cleared };

// Deletes the printer's saved API key and clears its reference. Success only when the key is
// gone (already missing counts as gone); a key that cannot be deleted throws and the reference
// stays, so the user can try again.
ForgetOutcome forget_api_key(db::Connection& conn, std::string_view id,
                             const DeleteKey& delete_key);

}  // namespace printers_db
