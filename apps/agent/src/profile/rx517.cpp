/*
 * Stores RX517 machine passports and calibrations as JSON text in SQLite, with the fields needed
 * for lookup copied into columns of their own. The save functions check the payload's keys, then
 * insert or update one row; the readers parse the stored text and, for calibrations, put the row's
 * id back into it. Calibrations are saved inactive, and a separate activation step moves the
 * active mark within a group of rows sharing machine, hardware and nozzle, plus material for
 * material calibrations. The public functions run their body inside guarded, which turns
 * exceptions into the returned error.
 */
#include "profile/rx517.hpp"

#include "record/datetime.hpp"
#include "record/json.hpp"
#include "record/uuid.hpp"

namespace profile::rx517 {
namespace {

// Carries a ready-made ProfileError out of the helpers below to guarded. It is not a
// std::exception, so guarded needs a handler of its own for it, and throwing it outside guarded
// would let it escape to the caller.
struct Failure {
  ProfileError error;
};

std::string now_text() {
  return record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
}

// A payload that is not an object, an absent key and a value that is not a string all end in the
// same "missing" error. An empty string is accepted.
std::string text_key(const Value& payload, const char* key) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  throw Failure{ProfileError::other(std::string("missing ") + key)};
}

double nozzle_key(const Value& payload) {
  if (payload.is_object()) {
    auto it = payload.find("nozzleMm");
    // Whole numbers pass as well as fractions, so a nozzle given as 1 is read as 1.0.
    if (it != payload.end() && it->is_number()) return it->get<double>();
  }
  throw Failure{ProfileError::other("missing nozzleMm")};
}

std::int64_t schema_key(const Value& payload) {
  if (payload.is_object()) {
    auto it = payload.find("schemaVersion");
    // Only a JSON integer counts: a version written as 1.0 or "1" is reported as missing, while an
    // integer such as 3 is reported as unsupported.
    if (it != payload.end() && it->is_number_integer()) {
      // An unsigned value above INT64_MAX would change its value in the signed conversion below,
      // so it is turned away before that.
      if (it->is_number_unsigned() &&
          it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw Failure{ProfileError::other("missing schemaVersion")};
      }
      const auto v = it->get<std::int64_t>();
      if (v != 1 && v != 2) {
        throw Failure{ProfileError::other("unsupported RX517 schemaVersion " + std::to_string(v))};
      }
      return v;
    }
  }
  throw Failure{ProfileError::other("missing schemaVersion")};
}

// An absent or non-string id yields a fresh one, so a save with such a payload adds a row, while a
// payload carrying a known id updates that row.
std::string id_of(const Value& payload) {
  if (payload.is_object()) {
    auto it = payload.find("id");
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return record::Uuid::v4().to_string();
}

Value parse(const std::string& text) {
  auto v = record::parse(text);
  if (!v) throw Failure{ProfileError::json(v.error().text())};
  return std::move(*v);
}

// Works on its own copy and overwrites an id already present, so the id column wins over whatever
// the stored text says. A stored payload that is not an object becomes an error here.
Value with_id(Value payload, const std::string& id) {
  if (!payload.is_object()) throw Failure{ProfileError::other("calibration payload is not an object")};
  payload["id"] = id;
  return payload;
}

// Runs the body and wraps its result in std::expected. The bodies spell out their return type,
// because F's result type becomes the success type: a body returning std::nullopt is a success
// meaning "no such row", not an error. A Failure keeps its own error, and any std::exception is
// reported as a sqlite error with its text.
template <class F>
auto guarded(F&& f) -> std::expected<decltype(f()), ProfileError> {
  try {
    return f();
  } catch (const Failure& e) {
    return std::unexpected(e.error);
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::sqlite(e.what()));
  }
}

struct IdPayload {
  std::string id;
  std::string payload;
};

}  // namespace

std::expected<std::optional<Value>, ProfileError> get_machine_passport(
    db::Connection& conn, const std::string& machine_id) {
  return guarded([&]() -> std::optional<Value> {
    auto row = conn.prepare_cached("SELECT payload_json FROM rx517_machine_passport WHERE "
                                   "machine_id = ?1")
                   .query_optional([](const db::Row& r) { return r.text(0); }, machine_id);
    if (!row) return std::nullopt;
    // The passport comes back exactly as parsed; unlike a calibration it gets no id, since the
    // machine id is its key.
    return parse(*row);
  });
}

std::expected<Value, ProfileError> save_machine_passport(db::Connection& conn,
                                                         const Value& payload) {
  return guarded([&]() -> Value {
    // The required keys are read before the statement runs, so an incomplete payload writes
    // nothing.
    const auto version = schema_key(payload);
    const auto machine = text_key(payload, "machineId");
    const auto by = text_key(payload, "updatedBy");
    // One row per machine. The time is bound once as ?4 and used for both created_at and
    // updated_at; on a conflict created_at is not among the updated columns, so it keeps the time
    // of the first save.
    conn.execute(
        "INSERT INTO rx517_machine_passport (machine_id, schema_version, payload_json, "
        "created_at, updated_at, updated_by) VALUES (?1, ?2, ?3, ?4, ?4, ?5) ON "
        "CONFLICT(machine_id) DO UPDATE SET schema_version = excluded.schema_version, "
        "payload_json = excluded.payload_json, updated_at = excluded.updated_at, updated_by = "
        "excluded.updated_by",
        machine, version, record::to_compact(payload), now_text(), by);
    return payload;
  });
}

std::expected<Value, ProfileError> save_machine_calibration(db::Connection& conn,
                                                            const Value& payload) {
  return guarded([&]() -> Value {
    const auto version = schema_key(payload);
    const auto machine = text_key(payload, "machineId");
    const auto hardware = text_key(payload, "hardwareId");
    const auto nozzle = nozzle_key(payload);
    const auto by = text_key(payload, "updatedBy");
    // Fixed once before the insert, because a generated id must be the same in the row and in the
    // returned payload.
    const auto id = id_of(payload);
    // A new row starts with active 0. The update part leaves active and created_at alone, so
    // saving again under the id of an active calibration does not deactivate it.
    conn.execute(
        "INSERT INTO rx517_machine_calibration (id, machine_id, hardware_id, nozzle_mm, "
        "schema_version, payload_json, created_at, updated_at, updated_by, active) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, 0) ON CONFLICT(id) DO UPDATE SET machine_id = "
        "excluded.machine_id, hardware_id = excluded.hardware_id, nozzle_mm = "
        "excluded.nozzle_mm, schema_version = excluded.schema_version, payload_json = "
        "excluded.payload_json, updated_at = excluded.updated_at, updated_by = "
        "excluded.updated_by",
        id, machine, hardware, nozzle, version, record::to_compact(payload), now_text(), by);
    // The stored text is the payload as received, possibly without an id; the caller gets the
    // generated one through this copy.
    return with_id(payload, id);
  });
}

std::expected<std::optional<Value>, ProfileError> activate_machine_calibration(
    db::Connection& conn, const std::string& id) {
  return guarded([&]() -> std::optional<Value> {
    struct Row {
      std::string machine, hardware;
      double nozzle;
      std::string payload;
    };
    // Clear, set and read together: a failure part-way leaves the previous active row.
    db::Savepoint sp(conn, "rx517_activate");
    auto row = conn.prepare_cached(
                       "SELECT machine_id, hardware_id, nozzle_mm, payload_json FROM "
                       "rx517_machine_calibration WHERE id = ?1")
                   .query_optional(
                       [](const db::Row& r) {
                         return Row{r.text(0), r.text(1), r.f64(2), r.text(3)};
                       },
                       id);
    // An unknown id ends here, before any update has run, so nothing is lost by leaving without a
    // release.
    if (!row) return std::nullopt;
    // The chosen row matches this filter too, so clearing must come before setting, or the row
    // would end up inactive itself. The nozzle value was just read from the same column, so the
    // exact comparison of doubles finds its own group.
    conn.execute(
        "UPDATE rx517_machine_calibration SET active = 0 WHERE machine_id = ?1 AND hardware_id "
        "= ?2 AND nozzle_mm = ?3",
        row->machine, row->hardware, row->nozzle);
    conn.execute("UPDATE rx517_machine_calibration SET active = 1 WHERE id = ?1", id);
    // Parsed before the release, so a payload that cannot be read raises its error while the
    // savepoint is still open and the new active mark is not kept.
    Value out = with_id(parse(row->payload), id);
    sp.release();
    return out;
  });
}

std::expected<std::optional<Value>, ProfileError> active_machine_calibration(
    db::Connection& conn, const std::string& machine_id, const std::string& hardware_id,
    double nozzle_mm) {
  return guarded([&]() -> std::optional<Value> {
    auto row = conn.prepare_cached(
                       "SELECT id, payload_json FROM rx517_machine_calibration WHERE machine_id "
                       "= ?1 AND hardware_id = ?2 AND nozzle_mm = ?3 AND active = 1")
                   .query_optional(
                       [](const db::Row& r) { return IdPayload{r.text(0), r.text(1)}; },
                       machine_id, hardware_id, nozzle_mm);
    if (!row) return std::nullopt;
    return with_id(parse(row->payload), row->id);
  });
}

std::expected<Value, ProfileError> save_material_calibration(db::Connection& conn,
                                                             const Value& payload) {
  return guarded([&]() -> Value {
    const auto version = schema_key(payload);
    const auto machine = text_key(payload, "machineId");
    const auto material = text_key(payload, "materialId");
    const auto hardware = text_key(payload, "hardwareId");
    const auto nozzle = nozzle_key(payload);
    // Required and kept in its own column, but not part of the group within which one calibration
    // is made active.
    const auto physics = text_key(payload, "materialPhysicsVersion");
    const auto by = text_key(payload, "updatedBy");
    const auto id = id_of(payload);
    // Follows the same rules as the machine calibration: inserted inactive, and on a known id both
    // active and created_at stay as they were.
    conn.execute(
        "INSERT INTO rx517_material_calibration (id, machine_id, material_id, hardware_id, "
        "nozzle_mm, schema_version, material_physics_version, payload_json, created_at, "
        "updated_at, updated_by, active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, 0) "
        "ON CONFLICT(id) DO UPDATE SET machine_id = excluded.machine_id, material_id = "
        "excluded.material_id, hardware_id = excluded.hardware_id, nozzle_mm = "
        "excluded.nozzle_mm, schema_version = excluded.schema_version, material_physics_version "
        "= excluded.material_physics_version, payload_json = excluded.payload_json, updated_at = "
        "excluded.updated_at, updated_by = excluded.updated_by",
        id, machine, material, hardware, nozzle, version, physics, record::to_compact(payload),
        now_text(), by);
    return with_id(payload, id);
  });
}

// Looks up by id alone, so inactive calibrations are returned too.
std::expected<std::optional<Value>, ProfileError> get_material_calibration(
    db::Connection& conn, const std::string& id) {
  return guarded([&]() -> std::optional<Value> {
    auto row = conn.prepare_cached(
                       "SELECT payload_json FROM rx517_material_calibration WHERE id = ?1")
                   .query_optional([](const db::Row& r) { return r.text(0); }, id);
    if (!row) return std::nullopt;
    return with_id(parse(*row), id);
  });
}

std::expected<std::vector<Value>, ProfileError> list_material_calibrations(
    db::Connection& conn, const std::optional<std::string>& machine_id,
    const std::optional<std::string>& material_id, const std::optional<std::string>& hardware_id,
    std::optional<double> nozzle_mm) {
  return guarded([&]() -> std::vector<Value> {
    // An unset filter is bound as NULL, which makes its half of the OR true and drops the
    // condition. With only machine_id given, all of that machine's rows come back, active or not,
    // latest update first.
    auto rows = conn.prepare_cached(
                        "SELECT id, payload_json FROM rx517_material_calibration WHERE (?1 IS "
                        "NULL OR machine_id = ?1) AND (?2 IS NULL OR material_id = ?2) AND (?3 "
                        "IS NULL OR hardware_id = ?3) AND (?4 IS NULL OR nozzle_mm = ?4) ORDER "
                        "BY updated_at DESC")
                    .query_map([](const db::Row& r) { return IdPayload{r.text(0), r.text(1)}; },
                               machine_id, material_id, hardware_id, nozzle_mm);
    std::vector<Value> out;
    out.reserve(rows.size());
    // One payload that does not parse, or is not an object, fails the whole list; no partial
    // result is returned.
    for (const auto& r : rows) out.push_back(with_id(parse(r.payload), r.id));
    return out;
  });
}

std::expected<std::optional<Value>, ProfileError> activate_material_calibration(
    db::Connection& conn, const std::string& id) {
  return guarded([&]() -> std::optional<Value> {
    struct Row {
      std::string machine, material, hardware;
      double nozzle;
      std::string payload;
    };
    // Covers the clearing, the setting and the parsing, as for machine calibrations: only the
    // release after all three keeps the change.
    db::Savepoint sp(conn, "rx517_activate");
    auto row = conn.prepare_cached(
                       "SELECT machine_id, material_id, hardware_id, nozzle_mm, payload_json "
                       "FROM rx517_material_calibration WHERE id = ?1")
                   .query_optional(
                       [](const db::Row& r) {
                         return Row{r.text(0), r.text(1), r.text(2), r.f64(3), r.text(4)};
                       },
                       id);
    if (!row) return std::nullopt;
    // The material is part of the group here, so activating a calibration for one material leaves
    // the active ones of other materials on the same machine, hardware and nozzle untouched.
    conn.execute(
        "UPDATE rx517_material_calibration SET active = 0 WHERE machine_id = ?1 AND material_id "
        "= ?2 AND hardware_id = ?3 AND nozzle_mm = ?4",
        row->machine, row->material, row->hardware, row->nozzle);
    conn.execute("UPDATE rx517_material_calibration SET active = 1 WHERE id = ?1", id);
    Value out = with_id(parse(row->payload), id);
    sp.release();
    return out;
  });
}

// All four values must match exactly, and a row that was saved but never activated is not found.
std::expected<std::optional<Value>, ProfileError> active_material_calibration(
    db::Connection& conn, const std::string& machine_id, const std::string& material_id,
    const std::string& hardware_id, double nozzle_mm) {
  return guarded([&]() -> std::optional<Value> {
    auto row = conn.prepare_cached(
                       "SELECT id, payload_json FROM rx517_material_calibration WHERE machine_id "
                       "= ?1 AND material_id = ?2 AND hardware_id = ?3 AND nozzle_mm = ?4 AND "
                       "active = 1")
                   .query_optional(
                       [](const db::Row& r) { return IdPayload{r.text(0), r.text(1)}; },
                       machine_id, material_id, hardware_id, nozzle_mm);
    if (!row) return std::nullopt;
    return with_id(parse(row->payload), row->id);
  });
}

}  // namespace profile::rx517
