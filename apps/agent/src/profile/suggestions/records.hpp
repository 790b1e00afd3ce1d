#pragma once
// The records of suggested changes: a suggestion as shown and the suggestion events.
// Declared once each for the record codec; all of them are written into value trees (keys
// sorted).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace profile::suggestions {

using record::SettingValue;
using record::Uuid;

// One suggested change; times are the texts the suggestion store keeps.
struct Suggestion {
  std::string id;
  std::optional<std::string> batch_id;
  Uuid target_preset_id;
  std::string target_key;
  std::optional<SettingValue> current_value;
  SettingValue suggested_value;
  double confidence = 0;
  std::string reason;
  std::vector<record::Value> evidence;  // as the proposer gave it
  record::SuggestionStatus status = record::SuggestionStatus::Pending;
  std::string created_at;
  std::string expires_at;
  std::string created_by;
  std::optional<std::string> decision_at;
  std::optional<std::string> superseded_by;
  static const record::Shape& record_shape();
};
struct SuggestionCreated {
  Suggestion suggestion;
  static const record::Shape& record_shape();
};
struct SuggestionDecided {
  std::string id;
  record::SuggestionStatus status = record::SuggestionStatus::Pending;
  static const record::Shape& record_shape();
};
struct SuggestionsCommitted {
  record::SettingScope scope = record::SettingScope::Process;
  std::vector<std::string> merged_keys;
  std::vector<std::string> skipped_keys;
  std::optional<Uuid> new_preset_id;
  static const record::Shape& record_shape();
};
struct SuggestionEvent {
  std::variant<SuggestionCreated, SuggestionDecided, SuggestionsCommitted> event;
  static const record::Shape& record_shape();
};

}  // namespace profile::suggestions
