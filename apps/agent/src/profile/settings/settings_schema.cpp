/*
 * Turns the settings catalog between JSON and its structs, and decides which catalog text is read.
 * The record_shape tables tie JSON names to members, and record's reader and writer work from
 * them; Conditional converts itself by hand because its mode is stored as the name of a key. In
 * the catalog functions, load picks the presets folder's file or the embedded text and passes
 * either to parse, which wraps a reader failure as a ProfileError. The lookups then scan the
 * resulting definitions in document order.
 */
#include "profile/settings/settings_schema.hpp"

#include <system_error>

#include "base/caller_files.hpp"

namespace profile::settings {

using record::defaulted;
using record::field;

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& SettingRange::record_shape() {
  using R = SettingRange;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The other record_shape functions do the same.
  static const auto shape =
      record::Shape::record<R>("Range", {field("min", &R::min), field("max", &R::max)});
  return shape;
}

const record::Shape& CrossScopeTarget::record_shape() {
  using R = CrossScopeTarget;
  static const auto shape = record::Shape::record<R>("CrossScopeTarget", {
      field("scope", &R::scope),
      field("key", &R::key),
      field("bind", &R::bind),
  });
  return shape;
}

const record::Shape& ConditionLeaf::record_shape() {
  using R = ConditionLeaf;
  static const auto shape = record::Shape::record<R>("ConditionLeaf", {
      field("key", &R::key),
      field("op", &R::op),
      field("value", &R::value, record::required),
  });
  return shape;
}

// Reads an untagged condition: the key that is present selects the mode. "all" is tried first, so
// an object with both keys readable becomes All and its "any" list is ignored. On false, out is
// left as it was.
bool Conditional::record_from_value(const record::Value& value, Conditional& out) {
  if (!value.is_object()) return false;
  for (auto [name, mode] : {std::pair{"all", Mode::All}, std::pair{"any", Mode::Any}}) {
    auto it = value.find(name);
    if (it == value.end()) continue;
    auto leaves = record::from_value<std::vector<ConditionLeaf>>(*it);
    // Leaves that cannot be read do not end the search: with a bad "all" and a good "any", the
    // result is Any.
    if (!leaves) continue;
    out.mode = mode;
    out.leaves = std::move(*leaves);
    return true;
  }
  return false;
}

record::Value Conditional::record_to_value(const Conditional& in) {
  record::Value obj = record::Value::object();
  // Writes one key, even for an empty list, so the mode survives a round trip: Any without leaves
  // becomes {"any": []}.
  obj[in.mode == Mode::All ? "all" : "any"] = record::to_value(in.leaves);
  return obj;
}

// The names here are the document's keys and must stay in step with the catalog JSON. Most equal
// the member name; "default" maps to default_value because default is a C++ keyword.
const record::Shape& SettingDef::record_shape() {
  using R = SettingDef;
  static const auto shape = record::Shape::record<R>("SettingDef", {
      field("key", &R::key),
      field("scope", &R::scope),
      field("type", &R::type),
      field("units", &R::units),
      field("default", &R::default_value),
      field("range", &R::range),
      field("enum_values", &R::enum_values),
      field("label", &R::label),
      field("tooltip", &R::tooltip, defaulted),
      field("group", &R::group),
      field("failure_modes", &R::failure_modes, defaulted),
      field("affects", &R::affects, defaulted),
      field("basic_visible", &R::basic_visible, defaulted),
      field("conditional_on", &R::conditional_on),
      field("calibration_test", &R::calibration_test),
      field("cross_scope_override_of", &R::cross_scope_override_of),
      field("pii_flag", &R::pii_flag, defaulted),
      field("libslic3r_key", &R::libslic3r_key),
      field("libslic3r_enum_map", &R::libslic3r_enum_map),
      field("max_lock_level", &R::max_lock_level, defaulted),
      field("physical_only", &R::physical_only, defaulted),
      field("agent_only", &R::agent_only, defaulted),
      field("idex_linkage", &R::idex_linkage),
      field("multiline", &R::multiline, defaulted),
  });
  return shape;
}

const record::Shape& SettingsSchema::record_shape() {
  using R = SettingsSchema;
  static const auto shape = record::Shape::record<R>("SettingsSchema", {
      field("schema_version", &R::schema_version),
      field("defs", &R::defs),
  });
  return shape;
}
// clang-format on

const SettingDef* SettingsSchema::find(record::SettingScope scope, std::string_view key) const {
  // The result points into defs, so it is good only while this schema lives and defs is not
  // changed. A caller working on a copy of the schema must keep that copy alive as long as the
  // pointer.
  for (const auto& d : defs) {
    if (d.scope == scope && d.key == key) return &d;
  }
  return nullptr;
}

// A key may be defined in more than one scope; the order of defs then decides which definition is
// returned. Use find when the scope is known.
const SettingDef* SettingsSchema::find_any(std::string_view key) const {
  for (const auto& d : defs) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

namespace catalog {

std::expected<SettingsSchema, ProfileError> parse(std::string_view text) {
  auto read = record::from_text<SettingsSchema>(text);
  if (!read) return std::unexpected(ProfileError::json(read.error().text()));
  return std::move(*read);
}

std::expected<SettingsSchema, ProfileError> load(const std::filesystem::path& presets_folder) {
  auto path = presets_folder / "settings_schema.json";
  std::string bytes;
  try {
    // A FIFO there would hold the start for ever and a link to a device would be read without
    // end: only a regular file of a sane size is read.
    auto file = base::CallerFile::open(path);
    // Refuses an oversized file before any of it is read into memory.
    if (file.size() > kCatalogFileLimit) {
      return std::unexpected(ProfileError::io(path.string() + ": larger than 64 MiB"));
    }
    // Asks for one byte more than the limit, so a file that grew after the size check is still
    // noticed. Exactly 67,108,864 bytes pass both checks; one more byte makes the next test fail
    // instead of cutting the text short.
    bytes = file.read_head(kCatalogFileLimit + 1);
    if (bytes.size() > kCatalogFileLimit) {
      return std::unexpected(ProfileError::io(path.string() + ": larger than 64 MiB"));
    }
  } catch (const base::CallerFileError& e) {
    // Only a file that is not there means "no catalog of its own"; a file that cannot be read
    // (a link loop, a folder of that name) must not be mistaken for one.
    if (e.code() == std::errc::no_such_file_or_directory) return parse(embedded_text());
    return std::unexpected(ProfileError::io(e.what()));
  }
  // A file that was read but is malformed returns its parse error from here; it does not fall back
  // to the embedded catalog.
  return parse(bytes);
}

// The record:: prefix is needed: an unqualified call would pick this function again and recurse
// without end.
record::Value to_value(const SettingsSchema& schema) { return record::to_value(schema); }

}  // namespace catalog
}  // namespace profile::settings

#include "profile/embedded.hpp"

std::string_view profile::settings::catalog::embedded_text() { return embedded::settings_schema; }
