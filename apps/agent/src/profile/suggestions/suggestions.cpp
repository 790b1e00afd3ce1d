/*
 * Keeps proposed setting values in the `suggestions` table, using SQL on a connection the caller
 * hands in. `insert` retires the pending rows of the same target before adding its own, `list`
 * first marks what has run out, and `transition` reads a row through `get` before it writes the
 * user's decision. Rows become records in one mapper that reads columns by position from one
 * shared column list, so those two must change together. The mapper throws on a bad row, and
 * `guarded` turns that into the `std::expected` result, except in `list`, which skips the row.
 */
#include "profile/suggestions/suggestions.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/ulid.hpp"
#include "profile/guarded.hpp"
#include "record/json.hpp"

namespace profile::suggestions {
namespace {

// `map_row` reads these by position, `id` as 0 up to `superseded_by` as 14, so a column added in
// the middle shifts every later index there. `source_signature` is written by `insert` but not
// read back.
constexpr std::string_view kSelect =
    "SELECT id, batch_id, target_preset_id, target_key, current_value, suggested_value, "
    "confidence, reason, evidence, status, created_at, expires_at, created_by, decision_at, "
    "superseded_by";

// Indexed by the number of the `SuggestionStatus` value, so the order must follow that enum. These
// are the stored spellings, which the SQL in `insert`, `list` and `transition` repeats as
// literals.
constexpr std::string_view kStatusNames[] = {"pending", "accepted", "rejected", "expired",
                                             "superseded"};
// Same order as `kStatusNames`, but worded for the refusal message of `transition`.
constexpr std::string_view kStatusMessages[] = {"Pending", "Accepted", "Rejected", "Expired",
                                                "Superseded"};

std::string_view status_text(record::SuggestionStatus s) {
  return kStatusNames[static_cast<std::size_t>(s)];
}

// `list` compares these texts in SQL instead of parsing them, so all written times need this one
// form. With the "+00:00" ending a shorter fraction still sorts first: '+' comes before '.' and
// before the digits, so "12:00:05+00:00" is less than "12:00:05.250+00:00".
std::string time_text(const record::DateTime& t) {
  return t.to_rfc3339(record::DateTime::Fraction::Auto, false);
}

// A malformed batch or successor id reads as absent, since the suggestion is still usable without
// that link. The row's own id gets no such leniency in `map_row`.
std::optional<std::string> ulid_or_none(const std::optional<std::string>& text) {
  if (!text || !base::is_ulid(*text)) return std::nullopt;
  return text;
}

// Parsing only proves that the text is a time; the stored text itself is returned, so a record
// shows exactly what the row holds.
std::string checked_time(const std::string& text) {
  auto t = record::DateTime::parse_rfc3339(text);
  if (!t) throw ProfileFailure(ProfileError::other(t.error()));
  return text;
}

record::SettingValue value_of(const std::string& text) {
  auto v = record::SettingValue::from_text(text);
  if (!v) throw ProfileFailure(ProfileError::json(v.error().text()));
  return std::move(*v);
}

// Throws at the first column that does not hold what it should. `get` reports that as its error,
// while `list` logs the row and goes on.
Suggestion map_row(const db::Row& r) {
  Suggestion s;
  s.id = r.text(0);
  if (!base::is_ulid(s.id)) throw ProfileFailure(ProfileError::hmac_chain_broken(s.id));
  s.batch_id = ulid_or_none(r.opt_text(1));
  auto target = record::Uuid::parse(r.text(2));
  if (!target) throw ProfileFailure(ProfileError::uuid(target.error()));
  s.target_preset_id = *target;
  s.target_key = r.text(3);
  if (auto cv = r.opt_text(4)) s.current_value = value_of(*cv);
  s.suggested_value = value_of(r.text(5));
  s.confidence = r.f64(6);
  s.reason = r.text(7);
  // Text that parses but is an object or a scalar is refused as well, because the loop below
  // expects separate evidence items.
  auto evidence = record::parse(r.text(8));
  if (!evidence || !evidence->is_array()) {
    throw ProfileFailure(
        ProfileError::json(evidence ? "evidence is not an array" : evidence.error().text()));
  }
  for (auto& e : *evidence) s.evidence.push_back(std::move(e));
  const std::string status = r.text(9);
  bool known = false;
  // The reverse of `status_text`: the position of the matching name is cast back to the enum, so
  // "rejected" at index 2 becomes the value numbered 2.
  for (std::size_t i = 0; i < std::size(kStatusNames); ++i) {
    if (kStatusNames[i] == status) {
      s.status = static_cast<record::SuggestionStatus>(i);
      known = true;
    }
  }
  if (!known) throw ProfileFailure(ProfileError::other("unknown suggestion status: " + status));
  s.created_at = checked_time(r.text(10));
  s.expires_at = checked_time(r.text(11));
  s.created_by = r.text(12);
  if (auto d = r.opt_text(13)) s.decision_at = checked_time(*d);
  s.superseded_by = ulid_or_none(r.opt_text(14));
  return s;
}

// The id may be the very column that cannot be read, so its failure is swallowed and the log shows
// "?"; otherwise the warning would end the listing it is meant to keep going.
void skip_row(const db::Row& r, std::string_view error) {
  std::string id = "?";
  try {
    id = r.text(0);
  } catch (const std::exception&) {
  }
  base::log::warn("unreadable suggestion row left out of the listing",
                  {{"id", std::string_view(id)}, {"error", error}});
}

}  // namespace

std::expected<std::string, ProfileError> insert(db::Connection& conn, const NewSuggestion& s,
                                                const base::Clock& clock) {
  // Made before any write because the rows being superseded store it as their successor.
  const std::string id = base::new_ulid();
  const auto now = record::DateTime::from_time_point(clock.wall_now());
  const std::int64_t ttl = s.ttl_seconds.value_or(kDefaultTtlSeconds);
  record::DateTime expires = now;
  // Far beyond any calendar either way: held at the edge of what the text form can show.
  constexpr std::int64_t kLimit = 253402300799;  // 9999-12-31T23:59:59Z
  // The inner clamp keeps the sum from overflowing, the outer one keeps it between 1970 and the
  // end of 9999. From now = 1700000000, a ttl of 60 gives 1700000060, the largest int64 gives
  // `kLimit` and the smallest gives 0.
  expires.seconds = std::clamp(now.seconds + std::clamp<std::int64_t>(ttl, -kLimit, kLimit),
                               std::int64_t{0}, kLimit);
  record::Value evidence = record::Value::array();
  for (const auto& e : s.evidence) evidence.push_back(e);
  std::optional<std::string> current;
  if (s.current_value) current = s.current_value->to_compact();
  return guarded([&]() -> std::string {
    // A savepoint: on its own a transaction, inside a caller's one a part of it.
    db::Savepoint sp(conn, "suggestion_insert");
    // Has to run before the INSERT: the new row is pending for the same target too and would
    // otherwise be marked as superseded by itself.
    conn.execute(
        "UPDATE suggestions SET status = 'superseded', decision_at = ?1, superseded_by = ?2 "
        "WHERE target_preset_id = ?3 AND target_key = ?4 AND status = 'pending'",
        time_text(now), id, s.target_preset_id.to_string(), s.target_key);
    conn.execute(
        "INSERT INTO suggestions (id, batch_id, target_preset_id, target_key, current_value, "
        "suggested_value, confidence, reason, evidence, status, created_at, expires_at, "
        "created_by, decision_at, superseded_by, source_signature) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, 'pending', ?10, ?11, ?12, NULL, NULL, ?13)",
        id, s.batch_id, s.target_preset_id.to_string(), s.target_key, current,
        s.suggested_value.to_compact(), s.confidence, s.reason, record::to_compact(evidence),
        time_text(now), time_text(expires), s.created_by, s.source_signature);
    // Reached only when both statements succeeded, so a target does not lose its pending
    // suggestion without gaining the new one.
    sp.release();
    return id;
  });
}

std::expected<Suggestion, ProfileError> get(db::Connection& conn, const std::string& id) {
  return guarded([&] {
    return conn.prepare_cached(std::string(kSelect) + " FROM suggestions WHERE id = ?1")
        .query_row(map_row, id);
  });
}

std::expected<std::vector<Suggestion>, ProfileError> list(db::Connection& conn,
                                                          const SuggestionFilter& filter,
                                                          const base::Clock& clock) {
  const std::string now = time_text(record::DateTime::from_time_point(clock.wall_now()));
  return guarded([&] {
    // Covers the whole table, whatever the filter asks for. The comparison is strict, so a row
    // expiring exactly now stays pending, and `decision_at` records the time of this listing, not
    // the time the row ran out.
    conn.execute(
        "UPDATE suggestions SET status = 'expired', decision_at = ?1 WHERE status = 'pending' "
        "AND expires_at < ?1",
        now);
    // The always-true condition lets each filter below append its own " AND ..." without knowing
    // whether it is the first.
    std::string sql = std::string(kSelect) + " FROM suggestions WHERE 1=1";
    std::vector<std::string> binds;
    // An explicit status wins over `include_terminal`: asking for Expired lists expired rows even
    // when that flag is false.
    if (filter.status) {
      sql += " AND status = ?";
      binds.emplace_back(status_text(*filter.status));
    } else if (!filter.include_terminal) {
      sql += " AND status = 'pending'";
    }
    if (filter.target_preset_id) {
      sql += " AND target_preset_id = ?";
      binds.push_back(filter.target_preset_id->to_string());
    }
    if (filter.target_key) {
      sql += " AND target_key = ?";
      binds.push_back(*filter.target_key);
    }
    // ULIDs begin with their creation time, so descending id order puts the newest first.
    sql += " ORDER BY id DESC";
    auto stmt = conn.prepare(sql);
    // `binds` was filled in the order the "?" marks were appended, and SQLite numbers parameters
    // from 1.
    for (std::size_t i = 0; i < binds.size(); ++i) stmt.bind(static_cast<int>(i + 1), binds[i]);
    std::vector<Suggestion> out;
    while (stmt.step()) {
      // One damaged row must not hide every other suggestion from the user.
      try {
        out.push_back(map_row(stmt.row()));
      } catch (const ProfileFailure& e) {
        skip_row(stmt.row(), e.error().text());
      } catch (const db::SqliteError& e) {
        // Only a column error belongs to a single row. Other database errors, and whatever `step`
        // throws outside this try, end the listing as a failure.
        if (e.kind() != db::SqliteError::Kind::Column) throw;
        skip_row(stmt.row(), e.what());
      }
    }
    return out;
  });
}

std::expected<void, ProfileError> transition(db::Connection& conn, const std::string& id,
                                             bool reject, const base::Clock& clock) {
  auto current = get(conn, id);
  if (!current) return std::unexpected(current.error());
  // The UPDATE below matches on the id alone, so this check is what protects a decided row, and
  // the caller's lock has to span both. Expiry counts only once `list` has marked it; until then
  // an overdue row is still pending here.
  if (current->status != record::SuggestionStatus::Pending) {
    return std::unexpected(ProfileError::invalid_scope(
        "suggestion " + id + " is in terminal state " +
        std::string(kStatusMessages[static_cast<std::size_t>(current->status)]) +
        "; cannot transition"));
  }
  return guarded([&] {
    conn.execute("UPDATE suggestions SET status = ?1, decision_at = ?2 WHERE id = ?3",
                 reject ? "rejected" : "accepted",
                 time_text(record::DateTime::from_time_point(clock.wall_now())), id);
  });
}

record::Value to_json(const Suggestion& s) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? record::Value(*v) : record::Value(nullptr);
  };
  record::Value out = record::Value::object();
  out["batch_id"] = opt(s.batch_id);
  // JSON has no form for NaN or infinity, so such a confidence is sent as null.
  out["confidence"] =
      std::isfinite(s.confidence) ? record::Value(s.confidence) : record::Value(nullptr);
  out["created_at"] = s.created_at;
  out["created_by"] = s.created_by;
  out["current_value"] = s.current_value ? s.current_value->to_value() : record::Value(nullptr);
  out["decision_at"] = opt(s.decision_at);
  out["evidence"] = record::Value::array();
  for (const auto& e : s.evidence) out["evidence"].push_back(e);
  out["expires_at"] = s.expires_at;
  out["id"] = s.id;
  out["reason"] = s.reason;
  out["status"] = std::string(status_text(s.status));
  out["superseded_by"] = opt(s.superseded_by);
  out["suggested_value"] = s.suggested_value.to_value();
  out["target_key"] = s.target_key;
  out["target_preset_id"] = s.target_preset_id.to_string();
  return out;
}

}  // namespace profile::suggestions
