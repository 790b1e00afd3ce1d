#pragma once
// Proposed setting values waiting for the user, in `suggestions`. A suggestion is born pending
// and leaves that state once: accepted, rejected, expired (a listing after its time ran out) or
// superseded (a newer proposal for the same preset and key). Rows are never deleted.
// Every function runs on the store's connection with its lock held by the caller.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/sqlite.hpp"
#include "profile/error.hpp"
#include "profile/suggestions/records.hpp"
#include "record/datetime.hpp"
#include "record/enums.hpp"
#include "record/setting_value.hpp"
#include "record/uuid.hpp"
#include "record/value.hpp"

namespace profile::suggestions {

inline constexpr std::int64_t kDefaultTtlSeconds = 604800;

// One stored suggestion: the same record the interface is sent.

struct NewSuggestion {
  record::Uuid target_preset_id;
  std::string target_key;
  record::SettingValue suggested_value;
  std::optional<record::SettingValue> current_value;
  double confidence = 0;
  std::string reason;
  std::vector<record::Value> evidence;
  std::string created_by;
  std::optional<std::string> batch_id;
  std::optional<std::int64_t> ttl_seconds;
  std::optional<std::vector<std::uint8_t>> source_signature;
};

struct SuggestionFilter {
  std::optional<record::SuggestionStatus> status{};
  std::optional<record::Uuid> target_preset_id{};
  std::optional<std::string> target_key{};
  bool include_terminal = false;
};

// The times written (creation, expiry, decisions) and the expiry check read `clock`'s wall time.

// Supersedes the pending suggestions of the same target and stores the new one, together.
std::expected<std::string, ProfileError> insert(db::Connection& conn, const NewSuggestion& s,
                                                const base::Clock& clock = *base::system_clock());
std::expected<Suggestion, ProfileError> get(db::Connection& conn, const std::string& id);
// Expires what has run out by the clock's now, then lists the matches, newest first. A row that
// cannot be read is logged and left out.
std::expected<std::vector<Suggestion>, ProfileError> list(
    db::Connection& conn, const SuggestionFilter& filter,
    const base::Clock& clock = *base::system_clock());
// Pending to rejected (reject) or accepted; any other state is refused.
std::expected<void, ProfileError> transition(db::Connection& conn, const std::string& id,
                                             bool reject,
                                             const base::Clock& clock = *base::system_clock());

// The JSON form: keys in ascending byte order, absent values as null.
record::Value to_json(const Suggestion& s);

}  // namespace profile::suggestions
