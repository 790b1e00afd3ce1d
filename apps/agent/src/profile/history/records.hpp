#pragma once
// The records of the change log as shown: a key's timeline with its inherited value, history
// events, and the entries of a diff of two presets.
// Declared once each for the record codec; all of them are written into value trees (keys
// sorted).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace profile::history {

using record::SettingValue;

struct HistoryEvent {
  std::optional<std::string> event_id;
  std::string preset_id;
  std::string key;
  std::optional<record::SettingValue> value;
  static const record::Shape& record_shape();
};
struct InheritedValue {
  record::SettingValue value;
  std::optional<std::string> preset_id;
  std::optional<std::string> preset_name;
  static const record::Shape& record_shape();
};
struct KeyTimelineEntry {
  std::optional<record::SettingValue> value;
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool is_current = false;
  std::optional<std::string> restore_event_id;
  bool revertible = false;
  std::optional<std::string> not_revertible_reason;
  static const record::Shape& record_shape();
};
struct KeyTimeline {
  std::string preset_id;
  std::string preset_name;
  record::PresetSource preset_source = record::PresetSource::System;
  std::string key;
  std::optional<record::SettingValue> current;
  std::optional<InheritedValue> inherited;
  std::vector<KeyTimelineEntry> entries;
  static const record::Shape& record_shape();
};
struct PresetDiffEntry {
  std::string key;
  record::SettingScope scope = record::SettingScope::Process;
  std::optional<record::SettingValue> a_value;
  std::optional<record::SettingValue> b_value;
  record::LockLevel a_lock = record::LockLevel::Open;
  record::LockLevel b_lock = record::LockLevel::Open;
  static const record::Shape& record_shape();
};

}  // namespace profile::history
