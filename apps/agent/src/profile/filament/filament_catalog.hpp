#pragma once
// The filament catalog (table `filament_catalog`): system entries shipped with the agent and
// user entries. This holds the entry record, its row mapping and the system upsert the built-in
// seed goes through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sqlite.hpp"
#include "record/enums.hpp"
#include "record/record.hpp"

namespace profile::filament {

using FilamentCatalogSource = record::FilamentCatalogSource;

std::string_view to_string(FilamentCatalogSource source);
// "System" or "User": how the catalog's own messages name a source.
std::string_view display_text(FilamentCatalogSource source);
std::optional<FilamentCatalogSource> parse_source(std::string_view text);

struct FilamentCatalogEntry {
  std::string key;
  FilamentCatalogSource source = FilamentCatalogSource::System;
  std::string vendor;
  std::string name;
  std::string material;
  std::optional<std::string> color;
  std::optional<std::string> color_hex;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  nlohmann::json extra = nlohmann::json::object();  // stored as extra_json
  std::uint32_t revision = 1;
  std::string created_at;  // RFC 3339
  std::string updated_at;
  std::optional<std::string> deleted_at;

  // One row of "SELECT key, source, vendor, name, material, color, color_hex, description,
  // image_url, extra_json, revision, created_at, updated_at, deleted_at ...", or a column error.
  static FilamentCatalogEntry from_row(const db::Row& row);
  static const record::Shape& record_shape();
};

// The JSON value handed to the interface.
nlohmann::json to_json(const FilamentCatalogEntry& entry);

// The single-row read by key; none when there is no such row.
std::optional<FilamentCatalogEntry> get(db::Connection& conn, std::string_view key);

// Inserts the system entry, or updates the row of the same key in place (its source and
// created_at stay; the revision becomes the larger of the two). Refuses an entry whose source
// is not system, and one whose physics is implausible (the problems joined with "; ").
void upsert_system(db::Connection& conn, const FilamentCatalogEntry& entry);

// Writes every built-in entry as a system row (revision 1, created and updated now) in document
// order and returns how many were written. The first failing entry ends the seed with its error;
// the entries before it stay written.
std::int64_t seed_bundled(db::Connection& conn);

// The current time as the catalog stores it (RFC 3339, UTC, microseconds).
std::string now_rfc3339();

}  // namespace profile::filament
