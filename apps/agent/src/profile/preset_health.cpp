/*
 * Reads one preset's row of counters and turns it into a PresetHealth. get loads the columns into
 * Counters, narrows the totals with clamp_u32, works out the rate from the raw totals and has
 * most_common pick a failure mode out of JSON text. A database error comes back as a ProfileError,
 * while a missing row is an ordinary result.
 */
#include "profile/preset_health.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace profile::preset_health {
namespace {

constexpr std::string_view kSelect =
    "SELECT prints_total, prints_succeeded, failure_modes_seen, last_validated_at "
    "FROM validation_state WHERE preset_id = ?1";

struct Counters {
  std::int64_t total = 0;
  std::int64_t succeeded = 0;
  std::string modes;
  std::optional<std::string> last;
};

// Pins a count that does not fit instead of wrapping it: -1 gives 0 and 5000000000 gives
// 4294967295.
std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The mode with the highest count; a counter that is not a number is not counted.
std::optional<std::string> most_common(const std::string& text) {
  // With exceptions off, bad text parses to a discarded value, which is not an object, so it ends
  // as no mode.
  auto modes = nlohmann::json::parse(text, nullptr, false);
  if (!modes.is_object()) return std::nullopt;
  std::optional<std::string> best;
  double best_count = 0;
  for (auto it = modes.begin(); it != modes.end(); ++it) {
    if (!it.value().is_number()) continue;
    const double count = it.value().get<double>();
    // Keys iterate in sorted order and the test is strict, so {"warp":3,"adhesion":3} gives
    // adhesion, and a count of 0 is never chosen.
    if (count > best_count) {
      best_count = count;
      best = it.key();
    }
  }
  return best;
}

}  // namespace

std::expected<dto::PresetHealth, ProfileError> get(db::Connection& conn, const record::Uuid& id) {
  std::optional<Counters> row;
  try {
    row = conn.prepare_cached(kSelect).query_optional(
        [](const db::Row& r) {
          return Counters{r.i64(0), r.i64(1), r.text(2), r.opt_text(3)};
        },
        id.to_string());
  } catch (const db::SqliteError& e) {
    return std::unexpected(ProfileError::sqlite(e.what()));
  }
  dto::PresetHealth health;
  if (!row) {
    health.success_rate = std::numeric_limits<double>::quiet_NaN();
    return health;
  }
  health.prints_total = clamp_u32(row->total);
  health.prints_succeeded = clamp_u32(row->succeeded);
  // Divides the unclamped counts as doubles: 7 of 10 gives 0.7, where integer division would give
  // 0.
  health.success_rate = row->total > 0 ? static_cast<double>(row->succeeded) /
                                             static_cast<double>(row->total)
                                       : std::numeric_limits<double>::quiet_NaN();
  health.common_failure_mode = most_common(row->modes);
  health.last_print_at = row->last;
  return health;
}

}  // namespace profile::preset_health
