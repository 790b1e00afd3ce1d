#pragma once
// The records of the settings catalog as the interface and the assistant read it: a setting
// described, a change the assistant applied, and a setting suggested for a symptom.
// Declared once each for the record codec; all of them are written into value trees (keys
// sorted).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace profile::settings {

using record::SettingValue;

struct DescribedRange {
  double min = 0;
  double max = 0;
  static const record::Shape& record_shape();
};
struct SettingDescription {
  std::string key;
  record::SettingScope scope = record::SettingScope::Process;
  record::SettingType type = record::SettingType::Int;
  std::string label;
  std::string tooltip;
  std::optional<DescribedRange> range;
  std::optional<std::vector<std::string>> enum_values;
  record::SettingValue default_value;
  static const record::Shape& record_shape();
};
struct AppliedSettingChange {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  record::SettingValue value;
  std::string reason;
  std::string source;
  static const record::Shape& record_shape();
};
struct SymptomSuggestion {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;
  record::SettingValue current_value;
  record::LockLevel resolved_lock = record::LockLevel::Open;
  double rank = 0;
  record::SuggestedDirection suggested_direction = record::SuggestedDirection::Investigate;
  std::string rationale;
  static const record::Shape& record_shape();
};

}  // namespace profile::settings
