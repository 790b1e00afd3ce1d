/*
 * Stores and reads RX517 passports and calibrations as JSON text in SQLite, beside columns copied
 * from the payload for lookup. Machine and material calibrations share the save, activate and find
 * functions, which take a Table holding the SQL built for its columns; passports and the material
 * get and list have their own SQL. Helpers throw ProfileFailure, and the public functions do their
 * work inside guarded, which hands the failure back as the result's error. A new row is saved
 * inactive, so it is found by its tuple only after a separate activate call.
 */
#include "profile/calibration/rx517.hpp"

#include "profile/guarded.hpp"
#include "record/datetime.hpp"
#include "record/json.hpp"
#include "record/uuid.hpp"

namespace profile::calibration::rx517 {
namespace {

// The false argument gives the UTC offset as "+00:00" instead of "Z".
std::string now_text() {
  return record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
}

// An absent key, a value that is not a string and a payload that is not an object all give the
// same "missing" error. An empty string is accepted.
std::string text_key(const Value& payload, const char* key) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  throw ProfileFailure(ProfileError::other(std::string("missing ") + key));
}

// Whole numbers pass too: a payload with "nozzleMm": 1 is stored and matched as 1.0, while the
// text "0.4" is refused.
double nozzle_key(const Value& payload) {
  if (payload.is_object()) {
    auto it = payload.find("nozzleMm");
    if (it != payload.end() && it->is_number()) return it->get<double>();
  }
  throw ProfileFailure(ProfileError::other("missing nozzleMm"));
}

// Only the integers 1 and 2 pass. A float such as 2.0 counts as missing, while the integer 3 is
// reported as unsupported.
std::int64_t schema_key(const Value& payload) {
  if (payload.is_object()) {
    auto it = payload.find("schemaVersion");
    if (it != payload.end() && it->is_number_integer()) {
      // Checked before the signed read, since an unsigned value above INT64_MAX, such as
      // 9223372036854775808, does not fit in int64 and would come out as a different number.
      if (it->is_number_unsigned() &&
          it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw ProfileFailure(ProfileError::other("missing schemaVersion"));
      }
      const auto v = it->get<std::int64_t>();
      if (v != 1 && v != 2) {
        throw ProfileFailure(
            ProfileError::other("unsupported RX517 schemaVersion " + std::to_string(v)));
      }
      return v;
    }
  }
  throw ProfileFailure(ProfileError::other("missing schemaVersion"));
}

// An id that is not a string is treated like an absent one: "id": 5 gets a new UUID, so saving the
// same payload twice makes two rows.
std::string id_of(const Value& payload) {
  if (payload.is_object()) {
    auto it = payload.find("id");
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return record::Uuid::v4().to_string();
}

// Turns a parse error into a thrown ProfileFailure, so callers inside guarded can use the value
// directly.
Value parse(const std::string& text) {
  auto v = record::parse(text);
  if (!v) throw ProfileFailure(ProfileError::json(v.error().text()));
  return std::move(*v);
}

// Works on its own copy and overwrites an id already there, so the row id wins over whatever the
// stored text holds. The object check matters for text read back from a row; a save has already
// passed it in schema_key.
Value with_id(Value payload, const std::string& id) {
  if (!payload.is_object()) {
    throw ProfileFailure(ProfileError::other("calibration payload is not an object"));
  }
  payload["id"] = id;
  return payload;
}

struct IdPayload {
  std::string id;
  std::string payload;
};

// The machine and the material calibrations are kept in tables of one shape: the text columns
// that, with nozzle_mm, name what a row calibrates (at most one active row each), and text
// columns of the payload's own after schema_version. Each column is read from a payload key.
struct Column {
  // Both are bare pointers that are not copied, so they must outlive the table; the tables below
  // pass string literals.
  const char* key;
  const char* name;
};

struct Table {
  std::string name;
  std::vector<Column> tuple;
  std::vector<Column> extra;
  // Made from the above once.
  std::string upsert, select_tuple, clear_active, set_active, find_active;
};

// "a = ?1 AND b = ?2 AND nozzle_mm = ?3" for the tuple's columns.
std::string tuple_match(const Table& t) {
  // Used for both clearing and finding the active row, so the two agree on which rows share a
  // tuple. The nozzle is compared for exact equality: 1.0 and 1.0000001 are different tuples.
  std::string out;
  int n = 0;
  for (const auto& c : t.tuple) out += fmt::format("{} = ?{} AND ", c.name, ++n);
  return out + fmt::format("nozzle_mm = ?{}", n + 1);
}

// Builds the SQL texts from the column lists. The names are pasted into the SQL, so they must be
// fixed identifiers; values go in as parameters.
Table make_table(std::string name, std::vector<Column> tuple, std::vector<Column> extra) {
  Table t{std::move(name), std::move(tuple), std::move(extra), {}, {}, {}, {}, {}};
  // ?1 the id, then the tuple, nozzle_mm, schema_version, the extra columns and payload_json;
  // created_at and updated_at share the next parameter, updated_by the last.
  std::vector<std::string> columns{"id"};
  for (const auto& c : t.tuple) columns.emplace_back(c.name);
  columns.emplace_back("nozzle_mm");
  columns.emplace_back("schema_version");
  for (const auto& c : t.extra) columns.emplace_back(c.name);
  columns.emplace_back("payload_json");
  // For the machine table n is 6 (id, two tuple columns, nozzle_mm, schema_version, payload_json),
  // so the time is ?7 and updated_by ?8. For the material table n is 8, giving ?9 and ?10.
  const std::size_t n = columns.size();
  std::string names, values, updates;
  for (std::size_t i = 0; i < n; ++i) {
    names += columns[i] + ", ";
    values += fmt::format("?{}, ", i + 1);
    // The id is skipped because it is the conflict key. Each piece ends in a comma and a space,
    // which joins it to the fixed columns that follow in the statement.
    if (i > 0) updates += fmt::format("{0} = excluded.{0}, ", columns[i]);
  }
  // On conflict neither created_at nor active is in the update list, so saving over a row keeps
  // its creation time and its active mark.
  t.upsert = fmt::format(
      "INSERT INTO {} ({}created_at, updated_at, updated_by, active) VALUES ({}?{}, ?{}, ?{}, 0) "
      "ON CONFLICT(id) DO UPDATE SET {}updated_at = excluded.updated_at, updated_by = "
      "excluded.updated_by",
      t.name, names, values, n + 1, n + 1, n + 2, updates);
  std::string tuple_names;
  for (const auto& c : t.tuple) tuple_names += std::string(c.name) + ", ";
  // Result columns are the tuple's texts, then the nozzle, then the payload; activate_calibration
  // reads them by these positions.
  t.select_tuple =
      fmt::format("SELECT {}nozzle_mm, payload_json FROM {} WHERE id = ?1", tuple_names, t.name);
  t.clear_active = fmt::format("UPDATE {} SET active = 0 WHERE {}", t.name, tuple_match(t));
  t.set_active = fmt::format("UPDATE {} SET active = 1 WHERE id = ?1", t.name);
  t.find_active = fmt::format("SELECT id, payload_json FROM {} WHERE {} AND active = 1", t.name,
                              tuple_match(t));
  return t;
}

// Built on the first call and kept for the rest of the program, so the returned reference can be
// held; the language makes the first call's initialisation thread-safe.
const Table& machine_table() {
  static const Table t =
      make_table("rx517_machine_calibration",
                 {{"machineId", "machine_id"}, {"hardwareId", "hardware_id"}}, {});
  return t;
}

const Table& material_table() {
  static const Table t = make_table(
      "rx517_material_calibration",
      {{"machineId", "machine_id"}, {"materialId", "material_id"}, {"hardwareId", "hardware_id"}},
      {{"materialPhysicsVersion", "material_physics_version"}});
  return t;
}

// What a row calibrates: the tuple's texts in column order, and the nozzle.
struct Tuple {
  // Must hold as many texts as the table has tuple columns, in the same order, since they are
  // bound by position.
  std::vector<std::string> texts;
  double nozzle = 0;
};

// Binds the tuple from ?1 on.
void bind_tuple(db::Statement& st, const Tuple& tuple) {
  // SQLite refuses to bind to a statement that has been stepped and not reset, and a cached
  // statement may come back in that state.
  st.reset();
  int n = 0;
  for (const auto& text : tuple.texts) st.bind(++n, text);
  st.bind(++n, tuple.nozzle);
}

// For statements whose rows are of no interest. The final reset ends the execution, so the cached
// statement does not stay open on the connection.
void run(db::Statement& st) {
  while (st.step()) {
  }
  st.reset();
}

// Reads all needed keys before it touches the database, so a bad payload writes nothing. The
// reading order decides which error is reported when several keys are wrong: version, tuple texts,
// nozzle, extra columns, updatedBy.
std::expected<Value, ProfileError> save_calibration(db::Connection& conn, const Table& t,
                                                    const Value& payload) {
  return guarded([&]() -> Value {
    const auto version = schema_key(payload);
    Tuple tuple;
    for (const auto& c : t.tuple) tuple.texts.push_back(text_key(payload, c.key));
    tuple.nozzle = nozzle_key(payload);
    std::vector<std::string> extra;
    for (const auto& c : t.extra) extra.push_back(text_key(payload, c.key));
    const auto by = text_key(payload, "updatedBy");
    const auto id = id_of(payload);
    auto st = conn.prepare_cached(t.upsert);
    st.reset();
    // The binds from here on must follow the parameter order set in make_table; a column added
    // there needs its bind at the same place.
    int n = 0;
    st.bind(++n, id);
    for (const auto& text : tuple.texts) st.bind(++n, text);
    st.bind(++n, tuple.nozzle);
    st.bind(++n, version);
    for (const auto& text : extra) st.bind(++n, text);
    // The payload is stored as received: a generated id goes only into the id column and the
    // returned value, and reads attach it again.
    st.bind(++n, record::to_compact(payload));
    st.bind(++n, now_text());
    st.bind(++n, by);
    run(st);
    return with_id(payload, id);
  });
}

// Takes the tuple from the stored row, not from the caller, so only the id is needed and the
// nozzle compares equal to the very value stored.
std::expected<std::optional<Value>, ProfileError> activate_calibration(db::Connection& conn,
                                                                       const Table& t,
                                                                       const std::string& id) {
  return guarded([&]() -> std::optional<Value> {
    struct Row {
      Tuple tuple;
      std::string payload;
    };
    // Clear, set and read together: a failure part-way leaves the previous active row.
    db::Savepoint sp(conn, "rx517_activate");
    // Also the index of the nozzle column: with the material table's three texts at 0 to 2, the
    // nozzle is at 3 and the payload at 4.
    const int texts = static_cast<int>(t.tuple.size());
    auto row = conn.prepare_cached(t.select_tuple)
                   .query_optional(
                       [texts](const db::Row& r) {
                         Row out;
                         for (int i = 0; i < texts; ++i) out.tuple.texts.push_back(r.text(i));
                         out.tuple.nozzle = r.f64(texts);
                         out.payload = r.text(texts + 1);
                         return out;
                       },
                       id);
    if (!row) return std::nullopt;
    // Clearing must come before setting, because the clear also matches the row being activated
    // and would wipe a mark set earlier.
    auto clear = conn.prepare_cached(t.clear_active);
    bind_tuple(clear, row->tuple);
    run(clear);
    conn.execute(t.set_active, id);
    // Parsed before the release, so a stored payload that cannot be read fails the call while the
    // change of marks can still be undone.
    Value out = with_id(parse(row->payload), id);
    sp.release();
    return out;
  });
}

std::expected<std::optional<Value>, ProfileError> active_calibration(db::Connection& conn,
                                                                     const Table& t,
                                                                     const Tuple& tuple) {
  return guarded([&]() -> std::optional<Value> {
    auto st = conn.prepare_cached(t.find_active);
    bind_tuple(st, tuple);
    std::optional<IdPayload> row;
    // The texts are copied out before the reset, which ends access to the current row. Resetting
    // before the parse means a parse failure does not leave the cached statement half read.
    if (st.step()) row = IdPayload{st.row().text(0), st.row().text(1)};
    st.reset();
    if (!row) return std::nullopt;
    return with_id(parse(row->payload), row->id);
  });
}

}  // namespace

// Returns the payload as stored, with no id attached, since a passport is keyed by its machine_id.
std::expected<std::optional<Value>, ProfileError> get_machine_passport(
    db::Connection& conn, const std::string& machine_id) {
  return guarded([&]() -> std::optional<Value> {
    auto row = conn.prepare_cached(
                       "SELECT payload_json FROM rx517_machine_passport WHERE "
                       "machine_id = ?1")
                   .query_optional([](const db::Row& r) { return r.text(0); }, machine_id);
    if (!row) return std::nullopt;
    return parse(*row);
  });
}

// One row per machine: a second save replaces the payload, version, time and author but keeps
// created_at. The time is bound once as ?4 and used for both time columns on insert.
std::expected<Value, ProfileError> save_machine_passport(db::Connection& conn,
                                                         const Value& payload) {
  return guarded([&]() -> Value {
    const auto version = schema_key(payload);
    const auto machine = text_key(payload, "machineId");
    const auto by = text_key(payload, "updatedBy");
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
  return save_calibration(conn, machine_table(), payload);
}

std::expected<std::optional<Value>, ProfileError> activate_machine_calibration(
    db::Connection& conn, const std::string& id) {
  return activate_calibration(conn, machine_table(), id);
}

std::expected<std::optional<Value>, ProfileError> active_machine_calibration(
    db::Connection& conn, const std::string& machine_id, const std::string& hardware_id,
    double nozzle_mm) {
  // The texts must be in machine_table's column order; swapping the two strings would still
  // compile but match other rows.
  return active_calibration(conn, machine_table(), {{machine_id, hardware_id}, nozzle_mm});
}

std::expected<Value, ProfileError> save_material_calibration(db::Connection& conn,
                                                             const Value& payload) {
  return save_calibration(conn, material_table(), payload);
}

// Finds the row by id whether or not it is active.
std::expected<std::optional<Value>, ProfileError> get_material_calibration(db::Connection& conn,
                                                                           const std::string& id) {
  return guarded([&]() -> std::optional<Value> {
    auto row =
        conn.prepare_cached("SELECT payload_json FROM rx517_material_calibration WHERE id = ?1")
            .query_optional([](const db::Row& r) { return r.text(0); }, id);
    if (!row) return std::nullopt;
    return with_id(parse(*row), id);
  });
}

// Each filter appears twice in the SQL, so a NULL parameter switches its condition off. With only
// nozzle_mm = 0.6 given, ?1 to ?3 are NULL and rows are chosen by nozzle alone.
std::expected<std::vector<Value>, ProfileError> list_material_calibrations(
    db::Connection& conn, const std::optional<std::string>& machine_id,
    const std::optional<std::string>& material_id, const std::optional<std::string>& hardware_id,
    std::optional<double> nozzle_mm) {
  return guarded([&]() -> std::vector<Value> {
    auto rows = conn.prepare_cached(
                        "SELECT id, payload_json FROM rx517_material_calibration WHERE (?1 IS "
                        "NULL OR machine_id = ?1) AND (?2 IS NULL OR material_id = ?2) AND (?3 "
                        "IS NULL OR hardware_id = ?3) AND (?4 IS NULL OR nozzle_mm = ?4) ORDER "
                        "BY updated_at DESC")
                    .query_map(
                        [](const db::Row& r) {
                          return IdPayload{r.text(0), r.text(1)};
                        },
                        machine_id, material_id, hardware_id, nozzle_mm);
    std::vector<Value> out;
    out.reserve(rows.size());
    // A single payload that fails to parse makes the whole list an error rather than being left
    // out.
    for (const auto& r : rows) out.push_back(with_id(parse(r.payload), r.id));
    return out;
  });
}

std::expected<std::optional<Value>, ProfileError> activate_material_calibration(
    db::Connection& conn, const std::string& id) {
  return activate_calibration(conn, material_table(), id);
}

std::expected<std::optional<Value>, ProfileError> active_material_calibration(
    db::Connection& conn, const std::string& machine_id, const std::string& material_id,
    const std::string& hardware_id, double nozzle_mm) {
  // The order is machine, material, hardware, as in material_table.
  return active_calibration(conn, material_table(),
                            {{machine_id, material_id, hardware_id}, nozzle_mm});
}

}  // namespace profile::calibration::rx517
