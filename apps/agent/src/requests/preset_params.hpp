#pragma once
// A preset as read from an already parsed JSON value (the cloud catalog's preset documents),
// the setting writes of profile resolution and setting.apply_batch, and the parameters of the
// profile event log queries.
//
// Forms only: the settings catalog, the preset store and the event log decide what keys,
// scopes, parents and times mean.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace requests {

// The longest filter list of an event listing, and the most project overrides one resolution
// lays over its configuration: each is looked up in the whole settings catalog (README, "Bounds").
inline constexpr std::size_t kMaxEventFilter = 1000;
inline constexpr std::size_t kMaxProjectOverrides = 10'000;

// The catalog package a preset came from; uuid is the cloud's text, not checked as a UUID.
struct SourcePackageRef {
  std::string uuid;
  std::string name;
  static const record::Shape& record_shape();
  friend bool operator==(const SourcePackageRef&, const SourcePackageRef&) = default;
};

// By position all 21 elements are needed: created_at and updated_at come last.
struct Preset {
  std::uint32_t schema_version = 0;
  record::Uuid id;
  record::PresetKind kind = record::PresetKind::Machine;
  record::PresetSource source = record::PresetSource::System;
  std::string vendor_id;
  std::string display_name;
  std::uint32_t version = 0;
  std::string bundle_version;
  std::optional<std::string> filament_catalog_key;
  std::optional<record::Uuid> inherits_id;
  std::optional<record::Uuid> derived_from;
  record::SettingValues values;
  std::map<std::string, record::LockLevel> locks;
  std::optional<record::SettingValues> archived_resolved;
  std::optional<std::string> printer_model;
  std::optional<std::vector<std::string>> compatible_printer_models;
  std::optional<SourcePackageRef> source_package;
  std::optional<std::string> icon_svg;
  std::optional<record::DateTime> deleted_at;
  record::DateTime created_at;
  record::DateTime updated_at;
  static const record::Shape& record_shape();
  friend bool operator==(const Preset&, const Preset&) = default;
};

// The value a preset keeps for a key as its document is read: an integer infill_combination
// becomes a boolean (true above 0); a text small_area_infill_flow_compensation_model becomes its
// trimmed, non-empty lines. Anything else stays as it is.
record::SettingValue normalize_preset_value(std::string_view key, record::SettingValue value);
void normalize_preset(Preset& preset);

// A preset document read straight from its text (one pass, no value tree), from bytes, or from
// a parsed value; the values come out normalised. archived_resolved is kept as read.
std::expected<Preset, record::Error> read_preset_text(std::string_view text);
std::expected<Preset, record::Error> read_preset_bytes(std::span<const std::uint8_t> bytes);
std::expected<Preset, record::Error> read_preset_value(record::Value value);
// A JSON array of preset documents (the shipped presets).
std::expected<std::vector<Preset>, record::Error> read_preset_list_text(std::string_view text);

// The preset file: declaration order, two-space indent, no final newline, times with "Z";
// bundle_version left out when empty and the other optionals (inherits_id and derived_from
// aside, written as null) when absent.
std::string write_preset_file(const Preset& preset);
// The same members as a value tree (keys sorted when written).
record::Value preset_to_value(const Preset& preset);

// One element of project_overrides: laid over a resolved configuration, never stored. Without
// a scope the key is looked up in every scope.
struct Write {
  std::optional<record::SettingScope> scope;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  record::SettingValue value;
  static const record::Shape& record_shape();
};

// One element of the writes of setting.apply_batch: the scope must be named.
struct BatchWrite {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  record::SettingValue value;
  static const record::Shape& record_shape();
};

// history.events. Every field may be left out; the event log applies the page-size rules.
struct EventsParams {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<record::AtMost<record::Uuid, kMaxEventFilter>> preset_ids;
  std::optional<record::AtMost<std::string, kMaxEventFilter>> keys;
  std::optional<record::AtMost<std::string, kMaxEventFilter>> ops;
  std::optional<std::string> since;
  std::optional<std::string> until;
  bool include_activations = false;
  static const record::Shape& record_shape();
};

// history.key_timeline.
struct TimelineParams {
  record::SettingScope scope = record::SettingScope::Process;
  std::optional<std::uint32_t> slot_idx;
  std::string key;
  static const record::Shape& record_shape();
};

}  // namespace requests
