/*
 * Reads rows of the agent's tables into plain structs, with one fixed query per reader and a
 * lambda that maps columns by position. The readers differ in how they treat odd content: some
 * turn an unreadable id into none, some throw, and some pass the stored text on as it is. Two
 * helpers stand apart, one hashing files on disk and one releasing the apply lock.
 */
#include "core/row_readers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "endpoint/build_info.hpp"
#include "record/json.hpp"
#include "record/uuid.hpp"

namespace db::rows {
namespace {

constexpr std::string_view kActiveSlots =
    "SELECT slot_idx, extruder_preset_id, filament_preset_id, binding_origin FROM "
    "active_set_slots ORDER BY slot_idx";
constexpr std::string_view kActiveSpools =
    "SELECT spool_idx, filament_preset_id, head_idx, machine_slot, binding_origin FROM "
    "active_set_spools ORDER BY spool_idx";
constexpr std::string_view kActiveSet =
    "SELECT machine_preset_id, process_preset_id, extruder_count, activated_at FROM active_set "
    "WHERE id = 1";
// Reads the same table as kActiveSlots, but seed_slots returns the filament id and the origin as
// stored, without parsing them.
constexpr std::string_view kSeedSlots =
    "SELECT slot_idx, filament_preset_id, binding_origin FROM active_set_slots ORDER BY slot_idx";
// Has no ORDER BY, so callers can't rely on the order of the spools.
constexpr std::string_view kHeadSpools =
    "SELECT spool_idx, machine_slot FROM active_set_spools WHERE head_idx = ?1";
constexpr std::string_view kPhysicalCalibration =
    "SELECT printer_id, key, slot_idx, value, measured_at, measured_by, wizard_run_id FROM "
    "physical_calibration WHERE printer_id = ?1 ORDER BY key, slot_idx";
constexpr std::string_view kBundles =
    "SELECT id, vendor_id, installed_version, installed_at, bundle_published_at,\n"
    "       apply_state, apply_step_at, signature_ok, content_hash, source_url, snapshot_path\n"
    "       FROM bundles ORDER BY installed_at DESC";
// One call returns at most 128 rows, and the batch may end in the middle of a job. Within a job
// the entries come in sequence order.
constexpr std::string_view kPassportOutbox =
    "SELECT job_id,sequence,run_id,body FROM serial_print_outbox ORDER BY job_id,sequence LIMIT "
    "128";
// The row itself stays and only its holder and time are cleared. held_by is not compared, so this
// releases the lock whoever holds it.
constexpr std::string_view kReleaseApplyLock =
    "UPDATE apply_lock SET held_by=NULL, acquired_at=NULL WHERE id=1";

// NULL and text that is not a UUID both give none, so one damaged id doesn't stop the listing.
std::optional<std::string> lenient_uuid(const Row& r, int col) {
  auto text = r.opt_text(col);
  if (!text) return std::nullopt;
  return parse_uuid(*text);
}

// Only NULL gives none here; text that is not a UUID throws, which fails the whole query.
std::optional<std::string> strict_uuid(const Row& r, int col) {
  auto text = r.opt_text(col);
  if (!text) return std::nullopt;
  auto id = parse_uuid(*text);
  if (!id) throw UuidError(fmt::format("invalid UUID in column {}: {}", col, *text));
  return id;
}

// There is no range check, so the stored index must fit in 32 unsigned bits.
std::uint32_t as_index(std::int64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// Never fails: a text other than the two named here, even a misspelled one, counts as
// VendorDefault.
BindingOrigin parse_binding_origin(std::string_view text) {
  if (text == "user") return BindingOrigin::User;
  if (text == "auto_from_machine") return BindingOrigin::AutoFromMachine;
  return BindingOrigin::VendorDefault;
}

std::string_view to_string(BindingOrigin origin) { return record::enum_text(origin); }

// Returns the parsed id written out again, not the input, so spellings that parse to the same id
// compare equal as strings.
std::optional<std::string> parse_uuid(std::string_view text) {
  auto id = record::Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

std::vector<ActiveSlotRow> active_slots(Connection& conn) {
  return conn.prepare_cached(kActiveSlots).query_map([](const Row& r) {
    return ActiveSlotRow{as_index(r.i64(0)), lenient_uuid(r, 1), lenient_uuid(r, 2),
                         parse_binding_origin(r.text(3))};
  });
}

std::vector<ActiveSpoolRow> active_spools(Connection& conn) {
  return conn.prepare_cached(kActiveSpools).query_map([](const Row& r) {
    return ActiveSpoolRow{as_index(r.i64(0)), lenient_uuid(r, 1), as_index(r.i64(2)), r.opt_text(3),
                          parse_binding_origin(r.text(4))};
  });
}

// The table's one row of interest has id 1; the result is empty when that row is missing.
std::optional<ActiveSetRow> active_set_row(Connection& conn) {
  return conn.prepare_cached(kActiveSet).query_optional([](const Row& r) {
    return ActiveSetRow{strict_uuid(r, 0), strict_uuid(r, 1), r.i64(2), r.text(3)};
  });
}

std::vector<SeedSlotRow> seed_slots(Connection& conn) {
  return conn.prepare_cached(kSeedSlots).query_map([](const Row& r) {
    return SeedSlotRow{r.i64(0), r.opt_text(1), r.text(2)};
  });
}

std::vector<HeadSpoolRow> spools_of_head(Connection& conn, std::int64_t head_idx) {
  // The value after the mapping lambda is bound to ?1.
  return conn.prepare_cached(kHeadSpools)
      .query_map(
          [](const Row& r) {
            return HeadSpoolRow{r.i64(0), r.opt_text(1)};
          },
          head_idx);
}

std::vector<PhysicalCalibrationRow> physical_calibration(Connection& conn,
                                                         std::string_view printer_id) {
  return conn.prepare_cached(kPhysicalCalibration)
      .query_map(
          [](const Row& r) {
            // The value is read first: a stored text that is not JSON fails the listing.
            auto value = record::parse(r.text(3));
            if (!value) {
              // Thrown as SqliteError so that callers handle bad JSON like any other column
              // failure. Index 3 is the value column, counted from zero.
              throw SqliteError(
                  SqliteError::Kind::Column, 20, 20,
                  "Conversion error from type Text at index: 3, " + value.error().text());
            }
            return PhysicalCalibrationRow{r.text(0), r.text(1), r.i32(2),     std::move(*value),
                                          r.text(4), r.text(5), r.opt_text(6)};
          },
          printer_id);
}

std::vector<BundleInstallRow> installed_bundles(Connection& conn) {
  return conn.prepare_cached(kBundles).query_map([](const Row& r) {
    // Columns 0 to 6 are all read as text, so swapping two of them in the query would still
    // compile; keep the SELECT, this list and the struct in the same order.
    return BundleInstallRow{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4),     r.text(5),
                            r.text(6), r.i64(7),  r.blob(8), r.text(9), r.opt_text(10)};
  });
}

std::vector<PassportOutboxRow> passport_outbox(Connection& conn) {
  return conn.prepare_cached(kPassportOutbox).query_map([](const Row& r) {
    return PassportOutboxRow{r.text(0), r.i64(1), r.text(2), r.text(3)};
  });
}

// Pairs each digest with the position of its file in the input, because missing files are skipped:
// with the second of three gone, the result holds positions 0 and 2.
std::vector<std::pair<std::size_t, std::string>> file_digests(
    const std::vector<std::filesystem::path>& files) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto digest = endpoint::sha256_file_hex(files[i]);
    if (!digest) {
      if (digest.error() == std::errc::no_such_file_or_directory)
        continue;  // removed since the scan
      // An error other than a missing file ends the call, and the digests made so far are dropped.
      throw base::system_error("reading " + files[i].string(), digest.error());
    }
    out.emplace_back(i, std::move(*digest));
  }
  return out;
}

// The catch-all is needed because an exception leaving a noexcept function ends the program. True
// means the statement ran, not that a lock was held.
bool clear_apply_lock(Connection& conn) noexcept {
  try {
    conn.execute(kReleaseApplyLock);
    return true;
  } catch (...) {
    return false;
  }
}

void release_apply_lock(SharedDb& db) {
  // conn keeps the database locked until the function returns, so the update runs under that lock.
  auto conn = db.lock();
  // Nothing to report to: the holder knows its own row and clears it at the next look.
  (void)clear_apply_lock(conn.get());
}

}  // namespace db::rows
