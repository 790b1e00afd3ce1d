#pragma once
// Calibration records of the maker's RX517 printers: one passport per machine, machine
// calibrations per (machine, hardware, nozzle) and material calibrations per (machine, material,
// hardware, nozzle), at most one active per tuple. Payloads are the interface's own JSON
// objects; only their identifying keys are read. Run on the store's connection, its lock held.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "profile/error.hpp"
#include "record/value.hpp"

namespace profile::calibration::rx517 {

using record::Value;

std::expected<std::optional<Value>, ProfileError> get_machine_passport(
    db::Connection& conn, const std::string& machine_id);
std::expected<Value, ProfileError> save_machine_passport(db::Connection& conn,
                                                         const Value& payload);

// Saves return the payload with `id` set to the row id (the payload's own string id, or a new
// UUID); a save never changes which row is active.
std::expected<Value, ProfileError> save_machine_calibration(db::Connection& conn,
                                                            const Value& payload);
// Moves the active mark of the row's tuple to it, in one transaction; none for an unknown id.
std::expected<std::optional<Value>, ProfileError> activate_machine_calibration(
    db::Connection& conn, const std::string& id);
std::expected<std::optional<Value>, ProfileError> active_machine_calibration(
    db::Connection& conn, const std::string& machine_id, const std::string& hardware_id,
    double nozzle_mm);

std::expected<Value, ProfileError> save_material_calibration(db::Connection& conn,
                                                             const Value& payload);
std::expected<std::optional<Value>, ProfileError> get_material_calibration(db::Connection& conn,
                                                                           const std::string& id);
// Newest update first; absent filters match everything.
std::expected<std::vector<Value>, ProfileError> list_material_calibrations(
    db::Connection& conn, const std::optional<std::string>& machine_id,
    const std::optional<std::string>& material_id, const std::optional<std::string>& hardware_id,
    std::optional<double> nozzle_mm);
std::expected<std::optional<Value>, ProfileError> activate_material_calibration(
    db::Connection& conn, const std::string& id);
std::expected<std::optional<Value>, ProfileError> active_material_calibration(
    db::Connection& conn, const std::string& machine_id, const std::string& material_id,
    const std::string& hardware_id, double nozzle_mm);

}  // namespace profile::calibration::rx517
