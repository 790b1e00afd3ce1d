#pragma once
// Test support of the profile module: a preset builder, a data folder with an agent.db, and a
// record written as the interface reads it.
#include <filesystem>
#include <string>

#include "core/db.hpp"
#include "core/db_testing.hpp"
#include "profile/store/schema_seeders.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/preset_params.hpp"

namespace profile::testing {

inline record::Uuid id(std::string_view text) { return *record::Uuid::parse(text); }

inline requests::Preset preset(std::string_view uuid, record::PresetKind kind,
                               record::PresetSource source = record::PresetSource::User) {
  requests::Preset p;
  p.schema_version = 2;
  p.id = id(uuid);
  p.kind = kind;
  p.source = source;
  p.vendor_id = source == record::PresetSource::System ? "vantrel" : "user";
  p.display_name = "Test " + std::string(uuid.substr(0, 8));
  p.version = 1;
  p.created_at = record::DateTime::from_unix(1'790'000'000);
  p.updated_at = p.created_at;
  return p;
}

inline db::Db open_db(const std::filesystem::path& dir) {
  return db::open(dir / "agent.db", profile::store::schema_seeders());
}

// A record as the interface reads it: its value tree as compact text.
template <class T>
std::string written(const T& r) {
  return record::to_compact(record::to_value(r));
}

}  // namespace profile::testing
