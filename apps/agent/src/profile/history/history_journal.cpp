/*
 * Reads the profile event log through four queries, each run inside as_profile_failure so that a
 * database failure leaves as a ProfileFailure. Full rows pass through read_entry, which picks
 * columns by position and therefore depends on the shared column list. Preset ids given by the
 * caller are put into the stored UUID form before they are compared. Paging fetches one row more
 * than it returns to learn whether older events remain.
 */
#include "profile/history/history_journal.hpp"

#include <sqlite3.h>

#include "core/row_readers.hpp"
#include "profile/error.hpp"
#include "profile/guarded.hpp"
#include "record/json.hpp"

namespace profile::history::journal {
namespace {

// read_entry uses indexes 0 to 9 in this order, so a column added or moved here must change there
// too. It is a macro so that it joins the neighbouring string literals.
#define JOURNAL_COLUMNS "id, ts, actor, client, op, preset_id, key, prev_value, new_value, reason"

// A NULL parameter switches its filter off. List filters arrive as JSON arrays opened by
// json_each, so one cached statement serves lists of any length. Times are compared through
// julianday as instants, not as text; a bound it cannot read yields NULL, and then no row matches.
constexpr std::string_view kPage =
    "SELECT " JOURNAL_COLUMNS
    " FROM profile_events WHERE (?1 IS NULL OR id < ?1) AND (?2 IS NULL OR preset_id IN (SELECT "
    "value FROM json_each(?2))) AND (?3 IS NULL OR key IN (SELECT value FROM json_each(?3))) AND "
    "(?4 IS NULL OR op IN (SELECT value FROM json_each(?4))) AND (?5 IS NULL OR julianday(ts) >= "
    "julianday(?5)) AND (?6 IS NULL OR julianday(ts) < julianday(?6)) AND (?7 = 1 OR op <> "
    "'activate') ORDER BY id DESC LIMIT ?8";
constexpr std::string_view kTimeline =
    "SELECT " JOURNAL_COLUMNS
    " FROM profile_events WHERE preset_id = ?1 AND key = ?2 AND op IN ('set_value', "
    "'unset_value', 'commit_overlay') ORDER BY id ASC";
constexpr std::string_view kTimestamps =
    "SELECT id, ts FROM profile_events WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kEvent = "SELECT " JOURNAL_COLUMNS " FROM profile_events WHERE id = ?1";

#undef JOURNAL_COLUMNS

// None and empty differ: none binds NULL and disables the filter, while an empty list becomes []
// and matches no row.
std::optional<std::string> json_list(const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  return record::to_compact(nlohmann::json(*list));
}

}  // namespace

// For example 0 gives 100, 1 gives 1 and 500 gives 200.
std::uint32_t page_size(std::uint32_t limit) {
  if (limit == 0) return kDefaultPageSize;
  return std::min(limit, kMaxPageSize);
}

std::optional<nlohmann::json> read_json_column(const db::Row& row, int col) {
  auto text = row.opt_text(col);
  if (!text) return std::nullopt;
  auto value = record::parse(*text);
  // A stored text that is not JSON is a failed column read, like any other unreadable column.
  if (!value) {
    // The type matters: as_profile_failure converts only db::SqliteError, so another exception
    // type would pass through unconverted.
    throw db::SqliteError(
        db::SqliteError::Kind::Column, SQLITE_MISMATCH, SQLITE_MISMATCH,
        fmt::format("Conversion error from type Text at index: {}, {}", col, value.error().text()));
  }
  return std::move(*value);
}

JournalEntry read_entry(const db::Row& r) {
  JournalEntry e;
  e.id = r.text(0);
  e.ts = r.text(1);
  e.actor = r.text(2);
  e.client = r.opt_text(3);
  e.op = r.text(4);
  // A preset id that does not parse as a UUID is left as none, and the row is still returned.
  if (auto preset = r.opt_text(5)) e.preset_id = db::rows::parse_uuid(*preset);
  e.key = r.opt_text(6);
  e.prev_value = read_json_column(r, 7);
  e.new_value = read_json_column(r, 8);
  e.reason = r.opt_text(9);
  return e;
}

// Declared ahead for the wrappers below. The definitions further down omit static but keep the
// internal linkage given here.
static EventPage list_events_unchecked(db::Connection& conn, const EventsParams& params);
static std::map<std::string, std::string> event_timestamps_unchecked(
    db::Connection& conn, const std::vector<std::string>& ids);

namespace {

// Database failures leave as the profile error Sqlite, so the history methods answer with the
// profile error's code and text; a stored value that is not JSON is one of them.
template <class F>
auto as_profile_failure(F&& query) -> decltype(query()) {
  // guarded turns the failure into an expected, and value_or_throw either unwraps the result or
  // throws the ProfileError, so callers see the query's plain return type.
  return profile::value_or_throw(profile::guarded<db::SqliteError>(query));
}

}  // namespace

EventPage list_events(db::Connection& conn, const EventsParams& params) {
  return as_profile_failure([&] { return list_events_unchecked(conn, params); });
}

std::vector<JournalEntry> key_timeline(db::Connection& conn, std::string_view preset_id,
                                       std::string_view key) {
  return as_profile_failure([&] {
    // A text that is not a UUID is searched as given instead of being refused.
    const auto id = db::rows::parse_uuid(preset_id).value_or(std::string(preset_id));
    return conn.prepare_cached(kTimeline).query_map(read_entry, id, key);
  });
}

std::map<std::string, std::string> event_timestamps(db::Connection& conn,
                                                    const std::vector<std::string>& ids) {
  return as_profile_failure([&] { return event_timestamps_unchecked(conn, ids); });
}

std::optional<JournalEntry> get_event(db::Connection& conn, std::string_view id) {
  return as_profile_failure([&] {
    auto rows = conn.prepare_cached(kEvent).query_map(read_entry, id);
    return rows.empty() ? std::optional<JournalEntry>{} : std::optional(std::move(rows.front()));
  });
}

EventPage list_events_unchecked(db::Connection& conn, const EventsParams& params) {
  const auto n = page_size(params.limit);
  std::optional<std::vector<std::string>> presets;
  if (params.preset_ids) {
    presets.emplace();
    for (const auto& id : *params.preset_ids) {
      presets->push_back(db::rows::parse_uuid(id).value_or(id));
    }
  }
  auto stmt = conn.prepare_cached(kPage);
  // The limit is one above the page size, and the extra row serves only to show that more exist.
  auto rows = stmt.query_map(read_entry, params.cursor, json_list(presets), json_list(params.keys),
                             json_list(params.ops), params.since, params.until,
                             params.include_activations ? 1 : 0, static_cast<std::int64_t>(n) + 1);
  EventPage page;
  // The cursor is the last row kept, because the next page takes ids strictly below it. With five
  // events and a limit of 4, E0005 to E0001 are fetched, E0001 is dropped and the cursor is E0002,
  // so the next page starts at E0001.
  if (rows.size() > n) {
    rows.resize(n);
    page.next_cursor = rows.back().id;
  }
  page.events = std::move(rows);
  return page;
}

std::map<std::string, std::string> event_timestamps_unchecked(db::Connection& conn,
                                                              const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  // With no ids to look up, the database is not touched.
  if (ids.empty()) return out;
  auto stmt = conn.prepare_cached(kTimestamps);
  stmt.bind_all(record::to_compact(nlohmann::json(ids)));
  while (stmt.step()) {
    const auto row = stmt.row();
    out.emplace(row.text(0), row.text(1));
  }
  return out;
}

}  // namespace profile::history::journal
