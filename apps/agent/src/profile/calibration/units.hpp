/*
 * Declares a second set of overloads that differ from the connection ones only in the first
 * parameter, so the argument type decides whether the lock is taken. Code that already holds the
 * lock should pass its connection to the other set. Two calls here are two separate lockings, and
 * another thread may write between them.
 */
#pragma once
// The calibration records on the store's shared connection: each function takes the
// connection's lock for its call and is otherwise the one of calibration.hpp or rx517.hpp.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "profile/calibration/calibration.hpp"
#include "profile/calibration/rx517.hpp"

namespace profile::calibration {

std::expected<void, ProfileError> upsert_physical(db::SharedDb& db, const std::string& printer_id,
                                                  const std::string& key, std::int32_t slot_idx,
                                                  const record::SettingValue& value,
                                                  const std::string& measured_by,
                                                  const std::optional<std::string>& wizard_run_id);
std::expected<std::vector<PhysicalCalibration>, ProfileError> list_physical(
    db::SharedDb& db, const std::string& printer_id);
// An absent slot_idx widens the delete to all slots of the given key.
std::expected<void, ProfileError> delete_physical(db::SharedDb& db, const std::string& printer_id,
                                                  const std::optional<std::string>& key,
                                                  std::optional<std::int32_t> slot_idx);

}  // namespace profile::calibration

namespace profile::calibration::rx517 {

std::expected<std::optional<Value>, ProfileError> get_machine_passport(
    db::SharedDb& db, const std::string& machine_id);
std::expected<Value, ProfileError> save_machine_passport(db::SharedDb& db, const Value& payload);
// The new row stays inactive until activate_machine_calibration is called with the id from the
// returned payload.
std::expected<Value, ProfileError> save_machine_calibration(db::SharedDb& db, const Value& payload);
std::expected<std::optional<Value>, ProfileError> activate_machine_calibration(
    db::SharedDb& db, const std::string& id);
// An empty optional means that no row of this exact tuple is active, which is different from the
// error case.
std::expected<std::optional<Value>, ProfileError> active_machine_calibration(
    db::SharedDb& db, const std::string& machine_id, const std::string& hardware_id,
    double nozzle_mm);
std::expected<Value, ProfileError> save_material_calibration(db::SharedDb& db,
                                                             const Value& payload);
std::expected<std::optional<Value>, ProfileError> get_material_calibration(db::SharedDb& db,
                                                                           const std::string& id);
// The result holds active and inactive rows alike and does not say which is which; use
// active_material_calibration for that.
std::expected<std::vector<Value>, ProfileError> list_material_calibrations(
    db::SharedDb& db, const std::optional<std::string>& machine_id,
    const std::optional<std::string>& material_id, const std::optional<std::string>& hardware_id,
    std::optional<double> nozzle_mm);
std::expected<std::optional<Value>, ProfileError> activate_material_calibration(
    db::SharedDb& db, const std::string& id);
std::expected<std::optional<Value>, ProfileError> active_material_calibration(
    db::SharedDb& db, const std::string& machine_id, const std::string& material_id,
    const std::string& hardware_id, double nozzle_mm);

}  // namespace profile::calibration::rx517
