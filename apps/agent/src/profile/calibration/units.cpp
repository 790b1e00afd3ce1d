/*
 * Forwards each calibration call to the function of the same name that takes a connection, holding
 * the shared database's lock meanwhile. Dereferencing the lock yields the connection, and that
 * argument type picks the other overload, so the calls do not recurse. No checks or SQL belong
 * here; results and errors pass through unchanged.
 */
#include "profile/calibration/units.hpp"

namespace profile::calibration {

std::expected<void, ProfileError> upsert_physical(db::SharedDb& db, const std::string& printer_id,
                                                  const std::string& key, std::int32_t slot_idx,
                                                  const record::SettingValue& value,
                                                  const std::string& measured_by,
                                                  const std::optional<std::string>& wizard_run_id) {
  // The lock object is a temporary that lives to the end of the full expression, so it is held
  // until the call has returned and its result is in place.
  return upsert_physical(*db.lock(), printer_id, key, slot_idx, value, measured_by, wizard_run_id);
}

std::expected<std::vector<PhysicalCalibration>, ProfileError> list_physical(
    db::SharedDb& db, const std::string& printer_id) {
  // The rows are returned by value, so the caller can use them after the lock is gone.
  return list_physical(*db.lock(), printer_id);
}

std::expected<void, ProfileError> delete_physical(db::SharedDb& db, const std::string& printer_id,
                                                  const std::optional<std::string>& key,
                                                  std::optional<std::int32_t> slot_idx) {
  return delete_physical(*db.lock(), printer_id, key, slot_idx);
}

}  // namespace profile::calibration

namespace profile::calibration::rx517 {

std::expected<std::optional<Value>, ProfileError> get_machine_passport(
    db::SharedDb& db, const std::string& machine_id) {
  return get_machine_passport(*db.lock(), machine_id);
}

// The payload is checked and turned into text under the lock too, as this happens inside the
// forwarded call.
std::expected<Value, ProfileError> save_machine_passport(db::SharedDb& db, const Value& payload) {
  return save_machine_passport(*db.lock(), payload);
}

std::expected<Value, ProfileError> save_machine_calibration(db::SharedDb& db,
                                                            const Value& payload) {
  return save_machine_calibration(*db.lock(), payload);
}

// Clearing the old mark and setting the new one happen in one forwarded call, so no other user of
// the lock sees the tuple between the two steps.
std::expected<std::optional<Value>, ProfileError> activate_machine_calibration(
    db::SharedDb& db, const std::string& id) {
  return activate_machine_calibration(*db.lock(), id);
}

std::expected<std::optional<Value>, ProfileError> active_machine_calibration(
    db::SharedDb& db, const std::string& machine_id, const std::string& hardware_id,
    double nozzle_mm) {
  return active_machine_calibration(*db.lock(), machine_id, hardware_id, nozzle_mm);
}

std::expected<Value, ProfileError> save_material_calibration(db::SharedDb& db,
                                                             const Value& payload) {
  return save_material_calibration(*db.lock(), payload);
}

std::expected<std::optional<Value>, ProfileError> get_material_calibration(db::SharedDb& db,
                                                                           const std::string& id) {
  return get_material_calibration(*db.lock(), id);
}

std::expected<std::vector<Value>, ProfileError> list_material_calibrations(
    db::SharedDb& db, const std::optional<std::string>& machine_id,
    const std::optional<std::string>& material_id, const std::optional<std::string>& hardware_id,
    std::optional<double> nozzle_mm) {
  // Parsing all listed payloads also runs under the lock, so a long list keeps other users of the
  // connection waiting.
  return list_material_calibrations(*db.lock(), machine_id, material_id, hardware_id, nozzle_mm);
}

std::expected<std::optional<Value>, ProfileError> activate_material_calibration(
    db::SharedDb& db, const std::string& id) {
  return activate_material_calibration(*db.lock(), id);
}

std::expected<std::optional<Value>, ProfileError> active_material_calibration(
    db::SharedDb& db, const std::string& machine_id, const std::string& material_id,
    const std::string& hardware_id, double nozzle_mm) {
  // Three neighbouring arguments are strings, so the compiler will not notice if their order is
  // changed here.
  return active_material_calibration(*db.lock(), machine_id, material_id, hardware_id, nozzle_mm);
}

}  // namespace profile::calibration::rx517
