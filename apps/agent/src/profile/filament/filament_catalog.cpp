/*
 * Reads, checks and seeds filament catalog rows. Rows come back through from_row, which turns an
 * unreadable column into a db::SqliteError instead of a half-filled entry. System entries go in
 * through upsert_system, which checks source and physics before handing over to write_row.
 * seed_bundled reads the embedded document and sends each of its rows down that same path inside
 * one savepoint. The statements run on the connection the caller passes in, and failures on the
 * write path leave as exceptions.
 */
#include "profile/filament/filament_catalog.hpp"

#include "base/error.hpp"
#include "profile/embedded.hpp"
#include "profile/filament/catalog_row.hpp"
#include "profile/filament/filament_catalog_seed.hpp"
#include "profile/filament/material_physics.hpp"
#include "record/datetime.hpp"
#include "record/json.hpp"

namespace profile::filament {
namespace {

// The column order is a contract with from_row, which reads by position (key at 0, deleted_at at
// 13). A column added or moved here must move there and in the listing query too. Deleted rows are
// not filtered out, so get returns them as well.
constexpr std::string_view kSelectByKey =
    "SELECT key, source, vendor, name, material, color, color_hex, description, image_url, "
    "extra_json, revision, created_at, updated_at, deleted_at FROM filament_catalog WHERE key = ?1";

// Tells an absent block from a bad value by the end of the problem's text, so it depends on the
// wording physics_problems uses. A text that is only the suffix, with no block name before it,
// does not count.
bool is_missing_block(const std::string& problem) {
  constexpr std::string_view suffix = ": missing";
  return problem.size() > suffix.size() &&
         std::string_view(problem).substr(problem.size() - suffix.size()) == suffix;
}

}  // namespace

// The enum's record text, such as "system" in the entry's JSON; display_text gives the capitalised
// form for messages.
std::string_view to_string(FilamentCatalogSource source) { return record::enum_text(source); }

std::string_view display_text(FilamentCatalogSource source) {
  return source == FilamentCatalogSource::User ? "User" : "System";
}

// Gives none for a text that names no source, and drops the parser's own error; from_row writes
// its own message with the offending text.
std::optional<FilamentCatalogSource> parse_source(std::string_view text) {
  auto source = record::parse_enum<FilamentCatalogSource>(text);
  if (!source) return std::nullopt;
  return *source;
}

const record::Shape& FilamentCatalogEntry::record_shape() {
  using R = FilamentCatalogEntry;
  // Built once, on first use, and shared by later calls. to_json goes through these fields, so a
  // member left out here would be missing from the JSON.
  static const auto shape = record::Shape::record<R>(
      "FilamentCatalogEntry", {
                                  record::field("key", &R::key),
                                  record::field("source", &R::source),
                                  record::field("vendor", &R::vendor),
                                  record::field("name", &R::name),
                                  record::field("material", &R::material),
                                  record::field("color", &R::color),
                                  record::field("color_hex", &R::color_hex),
                                  record::field("description", &R::description),
                                  record::field("image_url", &R::image_url),
                                  record::field("extra", &R::extra),
                                  record::field("revision", &R::revision),
                                  record::field("created_at", &R::created_at),
                                  record::field("updated_at", &R::updated_at),
                                  record::field("deleted_at", &R::deleted_at),
                              });
  return shape;
}

std::string now_rfc3339() {
  return record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Micros);
}

FilamentCatalogEntry FilamentCatalogEntry::from_row(const db::Row& r) {
  FilamentCatalogEntry e;
  e.key = r.text(0);
  const auto source_text = r.text(1);
  const auto source = parse_source(source_text);
  // An unknown source fails the read instead of falling back to the member's default, which would
  // pass the row off as a system entry.
  if (!source) {
    throw db::SqliteError(db::SqliteError::Kind::Column, 20, 20,
                          fmt::format("Conversion error from type Text at index: 1, unknown "
                                      "catalog source {}",
                                      source_text));
  }
  e.source = *source;
  e.vendor = r.text(2);
  e.name = r.text(3);
  e.material = r.text(4);
  e.color = r.opt_text(5);
  e.color_hex = r.opt_text(6);
  e.description = r.opt_text(7);
  e.image_url = r.opt_text(8);
  const auto extra_text = r.text(9);
  // Only JSON syntax is checked here; a stored value that is not an object is accepted, which is
  // why upsert_system tests is_object before looking inside.
  auto extra = record::parse(extra_text);
  if (!extra) {
    throw db::SqliteError(db::SqliteError::Kind::Column, 20, 20,
                          "Conversion error from type Text at index: 9, " + extra.error().text());
  }
  e.extra = std::move(*extra);
  const auto revision = r.i64(10);
  // SQLite integers are 64-bit, so the range is checked before narrowing: 4294967296 would
  // otherwise wrap to 0 and -1 would become 4294967295.
  if (revision < 0 || revision > UINT32_MAX) {
    throw db::SqliteError(db::SqliteError::Kind::Column, 34, 34,
                          fmt::format("Integer {} out of range at index 10", revision));
  }
  e.revision = static_cast<std::uint32_t>(revision);
  e.created_at = r.text(11);
  e.updated_at = r.text(12);
  e.deleted_at = r.opt_text(13);
  return e;
}

nlohmann::json to_json(const FilamentCatalogEntry& e) { return record::to_value(e); }

std::optional<FilamentCatalogEntry> get(db::Connection& conn, std::string_view key) {
  return conn.prepare_cached(kSelectByKey).query_optional(FilamentCatalogEntry::from_row, key);
}

void upsert_system(db::Connection& conn, const FilamentCatalogEntry& entry) {
  if (entry.source != FilamentCatalogSource::System) {
    throw base::Error(
        fmt::format("upsert_system requires source=System, got {}", display_text(entry.source)));
  }
  // An extra that is not an object, or has no physics key, is checked as null physics. The
  // is_object test must come first, since at would throw on another kind of value.
  const nlohmann::json physics = entry.extra.is_object() && entry.extra.contains("physics")
                                     ? entry.extra.at("physics")
                                     : nlohmann::json(nullptr);
  // A block a material has no data for (a soluble support has no melt rheology) is not a fault
  // of the values given; only implausible values keep a system entry out.
  std::vector<std::string> faults;
  for (auto& problem : physics_problems(physics)) {
    if (!is_missing_block(problem)) faults.push_back(std::move(problem));
  }
  // All faults are gathered before throwing, so one error names each implausible value. Nothing
  // has been written at this point.
  if (!faults.empty()) {
    std::string joined;
    for (const auto& f : faults) {
      if (!joined.empty()) joined += "; ";
      joined += f;
    }
    throw base::Error(joined);
  }
  write_row(conn, entry);
}

std::int64_t seed_bundled(db::Connection& conn) {
  // An unreadable document throws before the savepoint opens, so no entry of it is written.
  auto seed = read_seed_file(embedded::filament_catalog_seed);
  if (!seed) throw base::Error("bundled filament catalog: " + seed.error());
  // Taken once, so the entries of one run share the same timestamp. For a row that already exists
  // only updated_at takes it, as write_row keeps created_at.
  const auto now = now_rfc3339();
  // One savepoint for speed (one commit instead of nine); on a failure the entries before it
  // are still kept.
  db::Savepoint sp(conn, "seed_bundled");
  std::int64_t written = 0;
  for (const auto& row : seed->filaments) {
    FilamentCatalogEntry entry{
        .key = row.key,
        .source = FilamentCatalogSource::System,
        .vendor = row.vendor,
        .name = row.name,
        .material = row.material,
        .color = row.color,
        .color_hex = row.color_hex,
        .description = row.description,
        .image_url = row.image_url,
        .extra = row.extra,
        .revision = 1,
        .created_at = now,
        .updated_at = now,
        .deleted_at = std::nullopt,
    };
    try {
      upsert_system(conn, entry);
    } catch (...) {
      // Releasing before the rethrow is what keeps the earlier entries; the caller still gets the
      // original error, but not the count.
      sp.release();
      throw;
    }
    ++written;
  }
  sp.release();
  return written;
}

}  // namespace profile::filament
