#pragma once
// The settings snapshot kept with a print job: format version, the settings the print used, the
// number of objects and whether any object carried settings of its own. This record only checks
// forms; the store's limits live in print_experience.hpp.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "record/record.hpp"

namespace print_experience {

struct Snapshot {
  std::uint8_t version = 0;
  std::map<std::string, record::Value> settings;  // ascending byte order of keys
  std::uint32_t object_count = 0;
  bool has_object_overrides = false;

  bool operator==(const Snapshot&) const;
  static const record::Shape& record_shape();
};

// Compact text in declaration order: version, settings, object_count, has_object_overrides.
std::string to_text(const Snapshot& snapshot);
// Value form: a JSON object (its members in ascending key order when written).
nlohmann::json to_value(const Snapshot& snapshot);

// Reads the text form (as stored) or a JSON value (as sent); the error is the reading failure
// (from text with its line and column).
std::expected<Snapshot, std::string> snapshot_from_text(std::string_view text);
std::expected<Snapshot, std::string> snapshot_from_value(const nlohmann::json& value);

}  // namespace print_experience
