#pragma once
// How prints with a preset went, read from its validation counters.
#include <expected>
#include <map>
#include <string>

#include "core/sqlite.hpp"
#include "profile/error.hpp"
#include "profile/store/records.hpp"

namespace profile::store::preset_health {

// The preset's health: totals, success rate (NaN when nothing was recorded, written as null),
// the failure mode seen most often (the first by name among equals) and the last print time as
// stored. A preset with no counters yet has all zeros.
std::expected<PresetHealth, ProfileError> get(db::Connection& conn, const record::Uuid& id);

// The health of every preset that has counters, by preset id text.
std::expected<std::map<std::string, PresetHealth>, ProfileError> get_all(db::Connection& conn);

// Counts one print outcome for the preset: the totals, the failure mode's counter when one is
// given, the last job and the time (RFC 3339 text). The caller holds the connection's lock.
std::expected<void, ProfileError> record_outcome(db::Connection& conn, const record::Uuid& id,
                                                 bool success,
                                                 const std::optional<std::string>& failure_mode,
                                                 const std::string& job_id, const std::string& at);

}  // namespace profile::store::preset_health
