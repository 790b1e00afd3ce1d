/*
 * Keeps print counters for each preset in validation_state and turns them into health figures.
 * Writing goes through record_outcome, which folds the failure mode into a JSON text of counts and
 * upserts the row in one transaction. Reading goes the other way: a row becomes Counters, and
 * health_of clamps the totals, works out the rate and picks the commonest mode. SQLite errors come
 * back as ProfileError through guarded. The functions take a bare connection and do no locking of
 * their own.
 */
#include "profile/store/preset_health.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "profile/guarded.hpp"

namespace profile::store::preset_health {
namespace {

// The column order is what counters_of_columns reads by position, so both must change together.
constexpr std::string_view kHealthSelect =
    "SELECT prints_total, prints_succeeded, failure_modes_seen, last_validated_at "
    "FROM validation_state WHERE preset_id = ?1";
// The same columns moved right by one, because the id comes first; get_all therefore reads
// counters from column 1.
constexpr std::string_view kHealthSelectAll =
    "SELECT preset_id, prints_total, prints_succeeded, failure_modes_seen, last_validated_at "
    "FROM validation_state";

// Raw values of one row, kept at 64 bits so the rate is computed before any clamping.
struct Counters {
  std::int64_t total = 0;
  std::int64_t succeeded = 0;
  std::string modes;
  std::optional<std::string> last;
};

// Saturates instead of wrapping: -5 becomes 0, and 5000000000 becomes 4294967295.
std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The mode with the highest count; a counter that is not a number is not counted.
std::optional<std::string> most_common(const std::string& text) {
  // With exceptions off, broken text parses to a discarded value, which is not an object and so
  // gives no mode.
  auto modes = nlohmann::json::parse(text, nullptr, false);
  if (!modes.is_object()) return std::nullopt;
  std::optional<std::string> best;
  double best_count = 0;
  for (auto it = modes.begin(); it != modes.end(); ++it) {
    if (!it.value().is_number()) continue;
    const double count = it.value().get<double>();
    // Starting from 0, a zero or negative count cannot win. The strict comparison keeps the
    // earlier key on a tie, and the JSON object iterates its keys in sorted order.
    if (count > best_count) {
      best_count = count;
      best = it.key();
    }
  }
  return best;
}

// A first outcome inserts a total of 1. On conflict, bare names mean the stored row and `excluded`
// the new values, so totals add up while the modes text is replaced whole and must already contain
// the old counts.
constexpr std::string_view kHealthCountOutcome =
    "INSERT INTO validation_state (preset_id, last_validated_at, prints_total, prints_succeeded, "
    "prints_failed, failure_modes_seen, last_print_job_id) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(preset_id) DO UPDATE SET last_validated_at = excluded.last_validated_at, "
    "prints_total = prints_total + 1, "
    "prints_succeeded = prints_succeeded + excluded.prints_succeeded, "
    "prints_failed = prints_failed + excluded.prints_failed, "
    "failure_modes_seen = excluded.failure_modes_seen, "
    "last_print_job_id = excluded.last_print_job_id";

// The counters with one more of `mode`; a text that is not an object starts afresh, and a
// counter that is not a number restarts at one.
std::string counted_modes(const std::optional<std::string>& stored, const std::string& mode) {
  auto modes = stored ? nlohmann::json::parse(*stored, nullptr, false) : nlohmann::json();
  if (!modes.is_object()) modes = nlohmann::json::object();
  auto& count = modes[mode];
  // A new mode starts as null and becomes 1; an integer 2 becomes 3. A fractional value is not an
  // integer and also restarts at 1.
  count = count.is_number_unsigned() || count.is_number_integer() ? count.get<std::int64_t>() + 1
                                                                  : std::int64_t{1};
  return modes.dump();
}

Counters counters_of_columns(const db::Row& r, int first) {
  return Counters{r.i64(first), r.i64(first + 1), r.text(first + 2), r.opt_text(first + 3)};
}

Counters counters_of(const db::Row& r) { return counters_of_columns(r, 0); }

PresetHealth health_of(const Counters& c) {
  PresetHealth health;
  health.prints_total = clamp_u32(c.total);
  health.prints_succeeded = clamp_u32(c.succeeded);
  // Guards the division: 3 of 4 gives 0.75, and a row with no prints gives NaN.
  health.success_rate = c.total > 0
                            ? static_cast<double>(c.succeeded) / static_cast<double>(c.total)
                            : std::numeric_limits<double>::quiet_NaN();
  health.common_failure_mode = most_common(c.modes);
  health.last_print_at = c.last;
  return health;
}

}  // namespace

std::expected<void, ProfileError> record_outcome(db::Connection& conn, const record::Uuid& id,
                                                 bool success,
                                                 const std::optional<std::string>& failure_mode,
                                                 const std::string& job_id, const std::string& at) {
  return guarded<db::SqliteError>([&] {
    // Immediate mode takes the write lock before the read, so no other connection can change the
    // modes between the read and the upsert.
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    auto stored = conn.prepare_cached(
                          "SELECT failure_modes_seen FROM validation_state "
                          "WHERE preset_id = ?1")
                      .query_optional([](const db::Row& r) { return r.text(0); }, id.to_string());
    // Without a failure mode the stored text is written back as it was, since the upsert
    // overwrites that column either way.
    std::string modes = stored.value_or("{}");
    if (failure_mode) modes = counted_modes(stored, *failure_mode);
    conn.execute(kHealthCountOutcome, id.to_string(), at, std::int64_t{success ? 1 : 0},
                 std::int64_t{success ? 0 : 1}, modes, job_id);
    tx.commit();
  });
}

std::expected<PresetHealth, ProfileError> get(db::Connection& conn, const record::Uuid& id) {
  auto row = guarded<db::SqliteError>([&] {
    return conn.prepare_cached(kHealthSelect).query_optional(counters_of, id.to_string());
  });
  if (!row) return std::unexpected(row.error());
  // Two layers: the outer one holds a database error, the inner one a missing row, which is a
  // valid answer.
  if (!*row) {
    PresetHealth health;
    // Set by hand because the field defaults to 0, which would read as every print having failed.
    health.success_rate = std::numeric_limits<double>::quiet_NaN();
    return health;
  }
  return health_of(**row);
}

std::expected<std::map<std::string, PresetHealth>, ProfileError> get_all(db::Connection& conn) {
  return guarded<db::SqliteError>([&] {
    std::map<std::string, PresetHealth> out;
    auto rows = conn.prepare_cached(kHealthSelectAll).query_map([](const db::Row& r) {
      return std::pair(r.text(0), health_of(counters_of_columns(r, 1)));
    });
    // The upsert's ON CONFLICT needs preset_id to be unique, so no row is dropped here as a
    // duplicate.
    for (auto& [id, health] : rows) out.emplace(std::move(id), std::move(health));
    return out;
  });
}

}  // namespace profile::store::preset_health
