#pragma once
// How prints with a preset went, read from its validation counters.
#include <expected>

#include "core/sqlite.hpp"
#include "profile/error.hpp"
#include "profile/records.hpp"

namespace profile::preset_health {

// The preset's health: totals, success rate (NaN when nothing was recorded, written as null),
// the failure mode seen most often (the first by name among equals) and the last print time as
// stored. A preset with no counters yet has all zeros.
std::expected<dto::PresetHealth, ProfileError> get(db::Connection& conn, const record::Uuid& id);

}  // namespace profile::preset_health
