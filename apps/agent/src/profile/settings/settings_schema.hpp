#pragma once
// The settings catalog: one SettingDef per setting key (scope, type, default, bounds, choices,
// interface texts, flags), and the document that holds them. The agent carries an embedded
// catalog; a bundle may install a newer one as `settings_schema.json` in the presets folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/error.hpp"
#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace profile::settings {

struct SettingRange {
  double min = 0;
  double max = 0;
  static const record::Shape& record_shape();
};

struct CrossScopeTarget {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  record::CrossScopeBind bind = record::CrossScopeBind::Direct;
  static const record::Shape& record_shape();
};

struct ConditionLeaf {
  std::string key;
  std::string op;  // free text; the catalog uses ==, !=, in and >
  record::Value value;
  static const record::Shape& record_shape();
};

// {"all": [leaves]} or {"any": [leaves]}; a condition never nests another.
struct Conditional {
  enum class Mode : std::uint8_t { All, Any };
  Mode mode = Mode::All;
  std::vector<ConditionLeaf> leaves;

  static constexpr std::string_view record_untagged_name = "Conditional";
  static bool record_from_value(const record::Value& value, Conditional& out);
  static record::Value record_to_value(const Conditional& in);
};

struct SettingDef {
  std::string key;
  record::SettingScope scope = record::SettingScope::Process;
  record::SettingType type = record::SettingType::Int;
  std::optional<std::string> units;
  record::SettingValue default_value;
  std::optional<SettingRange> range;
  std::optional<std::vector<std::string>> enum_values;
  std::string label;
  std::string tooltip;
  std::string group;
  std::vector<std::string> failure_modes;
  std::vector<std::string> affects;
  bool basic_visible = false;
  std::optional<Conditional> conditional_on;
  std::optional<std::string> calibration_test;
  std::optional<CrossScopeTarget> cross_scope_override_of;
  bool pii_flag = false;
  std::optional<std::string> libslic3r_key;
  std::optional<std::map<std::string, std::string>> libslic3r_enum_map;
  record::LockLevel max_lock_level = record::LockLevel::FullyLocked;
  bool physical_only = false;
  bool agent_only = false;
  std::optional<record::IdexLinkage> idex_linkage;
  bool multiline = false;
  static const record::Shape& record_shape();
};

struct SettingsSchema {
  std::uint32_t schema_version = 0;
  std::vector<SettingDef> defs;
  static const record::Shape& record_shape();

  // The first definition of `key` in `scope`, or null.
  const SettingDef* find(record::SettingScope scope, std::string_view key) const;
  // The first definition of `key` in any scope, or null.
  const SettingDef* find_any(std::string_view key) const;
};

namespace catalog {

// The catalog compiled into the agent (settings_schema.json of this folder).
std::string_view embedded_text();

// Reading a catalog document; a failure is Json with the reader's message.
std::expected<SettingsSchema, ProfileError> parse(std::string_view text);

// The largest catalog file read; the catalog the agent ships is about 200 KiB.
inline constexpr std::size_t kCatalogFileLimit = std::size_t{64} << 20;

// The catalog in force for a presets folder: its settings_schema.json when that file exists,
// else the embedded one. An unreadable or malformed file is an error here (anything but a
// regular file, or one over kCatalogFileLimit, is an I/O error); open() decides.
std::expected<SettingsSchema, ProfileError> load(const std::filesystem::path& presets_folder);

// The catalog as the interface receives it: all 24 keys of every definition.
record::Value to_value(const SettingsSchema& schema);

}  // namespace catalog
}  // namespace profile::settings
