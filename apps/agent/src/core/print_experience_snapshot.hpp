#pragma once
// The settings snapshot kept with a print job, as text and value. The record only checks forms;
// the store's limits live in print_experience.hpp.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "record/record.hpp"
#include "requests/print_params.hpp"

namespace print_experience {

// One record with the snapshot of a submission's parameters.
using Snapshot = requests::Snapshot;

// Compact text in declaration order: version, settings, object_count, has_object_overrides.
std::string to_text(const Snapshot& snapshot);
// Value form: a JSON object (its members in ascending key order when written).
nlohmann::json to_value(const Snapshot& snapshot);

// Reads the text form (as stored) or a JSON value (as sent); the error is the reading failure
// (from text with its line and column).
std::expected<Snapshot, std::string> snapshot_from_text(std::string_view text);
std::expected<Snapshot, std::string> snapshot_from_value(const nlohmann::json& value);

}  // namespace print_experience
