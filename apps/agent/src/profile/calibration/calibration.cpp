/*
 * Keeps one row per printer, key and slot, with the value stored as compact text that the listing
 * parses back into a setting value. The database work runs inside guarded, so a failure thrown
 * there reaches the caller as a ProfileError.
 */
#include "profile/calibration/calibration.hpp"

#include "profile/guarded.hpp"
#include "profile/resolve/setting_value.hpp"
#include "record/datetime.hpp"

namespace profile::calibration {

// Forwards to the resolver's rule so that there is one definition of which keys count as physical.
bool is_physical_calibration_key(const settings::SettingDef& def) {
  return resolve::is_physical_calibration_key(def);
}

std::expected<void, ProfileError> upsert_physical(db::Connection& conn,
                                                  const std::string& printer_id,
                                                  const std::string& key, std::int32_t slot_idx,
                                                  const record::SettingValue& value,
                                                  const std::string& measured_by,
                                                  const std::optional<std::string>& wizard_run_id) {
  const std::string json = value.to_compact();
  // The time of this write, not one given by the caller, so repeating an upsert with the same
  // value still moves measured_at.
  const std::string at =
      record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
  return guarded([&] {
    // "excluded" is the row that was to be inserted. A repeat replaces value, time, source and run
    // id together, so an upsert without a run id clears the earlier one.
    conn.execute(
        "INSERT INTO physical_calibration (printer_id, key, slot_idx, value, measured_at, "
        "measured_by, wizard_run_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(printer_id, "
        "key, slot_idx) DO UPDATE SET value = excluded.value, measured_at = excluded.measured_at, "
        "measured_by = excluded.measured_by, wizard_run_id = excluded.wizard_run_id",
        printer_id, key, static_cast<std::int64_t>(slot_idx), json, at, measured_by, wizard_run_id);
  });
}

std::expected<std::vector<PhysicalCalibration>, ProfileError> list_physical(
    db::Connection& conn, const std::string& printer_id) {
  return guarded([&] {
    return conn
        .prepare_cached(
            "SELECT printer_id, key, slot_idx, value, measured_at, measured_by, wizard_run_id "
            "FROM physical_calibration WHERE printer_id = ?1 ORDER BY key, slot_idx")
        .query_map(
            [](const db::Row& r) {
              // The row callback returns a plain record, so a bad value can only leave it by a
              // throw, which guarded then catches. Column 3 is the value in the SELECT list.
              auto value = record::SettingValue::from_text(r.text(3));
              if (!value) {
                throw db::SqliteError(db::SqliteError::Kind::Column, 0, 0,
                                      "conversion error in column 3: " + value.error().text());
              }
              return PhysicalCalibration{r.text(0), r.text(1), r.i32(2),     std::move(*value),
                                         r.text(4), r.text(5), r.opt_text(6)};
            },
            printer_id);
  });
}

std::expected<void, ProfileError> delete_physical(db::Connection& conn,
                                                  const std::string& printer_id,
                                                  const std::optional<std::string>& key,
                                                  std::optional<std::int32_t> slot_idx) {
  return guarded([&] {
    // The key is tested first, so a slot given without a key is ignored: no key with slot 2 still
    // removes every row of the printer.
    if (!key) {
      conn.execute("DELETE FROM physical_calibration WHERE printer_id=?1", printer_id);
    } else if (!slot_idx) {
      conn.execute("DELETE FROM physical_calibration WHERE printer_id=?1 AND key=?2", printer_id,
                   *key);
    } else {
      conn.execute(
          "DELETE FROM physical_calibration WHERE printer_id=?1 AND key=?2 AND slot_idx=?3",
          printer_id, *key, static_cast<std::int64_t>(*slot_idx));
    }
  });
}

}  // namespace profile::calibration
