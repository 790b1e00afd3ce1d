#pragma once
// Read-only queries over the profile event log (table `profile_events`) for the history methods:
// a filtered page of events newest first, the value history of one setting, and the timestamps
// of given events. They run on the preset store's connection, locked by the caller.
// Failures are thrown as profile::ProfileFailure: the profile error Sqlite for SQLite failures
// and unreadable rows, Json for a stored value that is not JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite.hpp"

namespace profile::history::journal {

inline constexpr std::uint32_t kDefaultPageSize = 100;
inline constexpr std::uint32_t kMaxPageSize = 200;

struct JournalEntry {
  std::string id;  // ULID: sorts in time order
  std::string ts;  // RFC 3339 as stored
  std::string actor;
  std::optional<std::string> client;
  std::string op;
  std::optional<std::string> preset_id;  // lower-case hyphenated UUID; none when not a UUID
  std::optional<std::string> key;
  std::optional<nlohmann::json> prev_value;
  std::optional<nlohmann::json> new_value;
  std::optional<std::string> reason;
};

struct EventsParams {
  std::optional<std::string> cursor;                   // an event id: list strictly older events
  std::uint32_t limit = 0;                             // 0 means 100; capped at 200
  std::optional<std::vector<std::string>> preset_ids;  // UUID texts
  std::optional<std::vector<std::string>> keys;
  std::optional<std::vector<std::string>> ops;
  std::optional<std::string> since;  // inclusive
  std::optional<std::string> until;  // exclusive
  bool include_activations = false;
};

struct EventPage {
  std::vector<JournalEntry> events;  // newest first
  std::optional<std::string> next_cursor;
};

std::uint32_t page_size(std::uint32_t limit);

EventPage list_events(db::Connection& conn, const EventsParams& params);
// set_value, unset_value and commit_overlay events of one preset and key, oldest first.
std::vector<JournalEntry> key_timeline(db::Connection& conn, std::string_view preset_id,
                                       std::string_view key);
// Event id to its ts; ids not in the log are absent.
std::map<std::string, std::string> event_timestamps(db::Connection& conn,
                                                    const std::vector<std::string>& ids);

// One event by id; none when the log has no such row.
std::optional<JournalEntry> get_event(db::Connection& conn, std::string_view id);

JournalEntry read_entry(const db::Row& row);
// NULL gives none; a text that is not JSON is a conversion failure of that column.
std::optional<nlohmann::json> read_json_column(const db::Row& row, int col);

}  // namespace profile::history::journal
