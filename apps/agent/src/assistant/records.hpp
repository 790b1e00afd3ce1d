#pragma once
// The records the assistant hands to the model inside tool results and the attachments note:
// setting changes, key/value pairs, the author's settings of a 3MF, intake failures, plates and
// the window's refused changes. Each is written as a JSON value with every key present (absent
// optionals as null); the window's refused change is also read back (requests::WindowRejected).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model_intake/manifest.hpp"
#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"
#include "requests/assistant_params.hpp"

namespace assistant::records {

// One change of a setting as the window applies it.
struct SettingChange {
  record::SettingScope scope = record::SettingScope::Process;
  std::string key;
  std::optional<std::uint32_t> slot_idx;  // none for process settings
  record::SettingValue value;
  std::string reason;
  record::ChangeSource source = record::ChangeSource::Assistant;
  bool operator==(const SettingChange&) const = default;
  static const record::Shape& record_shape();
};

struct KeyValue {
  std::string key;
  record::SettingValue value;
  bool operator==(const KeyValue&) const = default;
  static const record::Shape& record_shape();
};

// The author's settings of a 3MF as the agent's own: the project's, the per-object overrides
// keyed by part id, and what was refused.
struct ObjectSettingsResult {
  std::vector<KeyValue> settings;
  std::map<std::string, std::vector<KeyValue>> per_object;
  std::vector<std::string> dropped;
  bool operator==(const ObjectSettingsResult&) const = default;
  static const record::Shape& record_shape();
};

// Why a model was not taken in; written with its "kind" first.
namespace intake_failure {
struct NeedsManualDownload {
  std::string url;
  bool operator==(const NeedsManualDownload&) const = default;
  static const record::Shape& record_shape();
};
struct Unsupported {
  std::string name;
  bool operator==(const Unsupported&) const = default;
  static const record::Shape& record_shape();
};
struct LimitExceeded {
  std::string name;
  std::string what;
  bool operator==(const LimitExceeded&) const = default;
  static const record::Shape& record_shape();
};
struct DownloadFailed {
  std::string url;
  std::string message;
  bool operator==(const DownloadFailed&) const = default;
  static const record::Shape& record_shape();
};
struct Unreadable {
  std::string name;
  std::string message;
  bool operator==(const Unreadable&) const = default;
  static const record::Shape& record_shape();
};
struct VantrelProject {
  std::string name;
  bool operator==(const VantrelProject&) const = default;
  static const record::Shape& record_shape();
};
struct NoModelsFound {
  bool operator==(const NoModelsFound&) const = default;
  static const record::Shape& record_shape();
};
}  // namespace intake_failure

struct IntakeFailure {
  std::variant<intake_failure::NeedsManualDownload, intake_failure::Unsupported,
               intake_failure::LimitExceeded, intake_failure::DownloadFailed,
               intake_failure::Unreadable, intake_failure::VantrelProject,
               intake_failure::NoModelsFound>
      variant;
  bool operator==(const IntakeFailure&) const = default;
  static const record::Shape& record_shape();
};

// A plate of the author's project: the intake's own record.
using AuthorPlate = model_intake::AuthorPlate;
using WindowRejected = requests::WindowRejected;

record::Value to_value(const SettingChange& change);
record::Value to_value(const KeyValue& pair);
record::Value to_value(const ObjectSettingsResult& result);
record::Value to_value(const IntakeFailure& failure);
record::Value to_value(const AuthorPlate& plate);
record::Value to_value(const WindowRejected& rejected);

// A list of any of the records above, in list order.
template <class T>
record::Value to_value(const std::vector<T>& list) {
  record::Value out = record::Value::array();
  for (const auto& item : list) out.push_back(to_value(item));
  return out;
}

}  // namespace assistant::records
