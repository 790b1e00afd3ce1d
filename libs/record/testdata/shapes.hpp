#pragma once
// Example records that exercise every rule of the codec. The golden fixtures, the unit tests
// and record-probe share them; the generator under tools/record-golden declares the same
// shapes on the reference side.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace record::examples {

struct PrinterAddParams {
  std::string name;
  std::string address;
  std::string kind = "klipper";
  std::optional<std::string> camera_url;
  static const Shape& record_shape();
};

struct PrinterRemoveParams {
  std::string printer_id;
  static const Shape& record_shape();
};

struct AdaptiveRuleIdParams {  // "Params"
  std::string rule_id;
  static const Shape& record_shape();
};

struct UrlParams {  // "Params", skips unknown keys
  std::string url;
  static const Shape& record_shape();
};

struct OpenUrl {  // refuses unknown keys
  std::string url;
  static const Shape& record_shape();
};

struct Review {
  std::string job_id;
  std::optional<std::string> quality;  // optional, position required
  std::string note;                    // defaulted to the empty text
  static const Shape& record_shape();
};

struct PrintListParams {
  std::optional<std::string> printer_id;
  std::optional<std::string> project_hash;  // null refused
  std::uint32_t limit = 100;
  static const Shape& record_shape();
};

struct VexmoorBinding {
  std::string machine_slot;
  std::uint32_t head_idx = 0;
  static const Shape& record_shape();
};

struct Snapshot {
  std::uint8_t version = 0;
  std::map<std::string, Value> settings;
  std::uint32_t object_count = 0;
  bool has_object_overrides = false;
  static const Shape& record_shape();
};

struct PrintSubmitParams {
  std::vector<VexmoorBinding> vexmoor_bindings;
  std::optional<Snapshot> experience_snapshot;
  std::string printer_id;
  std::optional<std::string> project_hash;
  std::optional<std::string> gcode_path;
  std::optional<std::string> remote_name;
  std::optional<std::string> gcode_contents;
  std::vector<std::string> preset_ids;
  std::optional<Uuid> traceability_run_id;
  bool start = true;
  static const Shape& record_shape();
};

// Tagged enumerations.
struct ManualEvent {
  std::string event_label;
  static const Shape& record_shape();
};
struct Threshold {
  std::string metric;
  ThresholdOp op = ThresholdOp::GreaterThan;
  double value = 0;
  static const Shape& record_shape();
};
struct Defect {
  std::string kind;
  float min_confidence = 0;
  static const Shape& record_shape();
};
struct AdaptiveTrigger {
  std::variant<ManualEvent, Threshold, Defect> value;
  static const Shape& record_shape();
};

// A macro argument: a real, an integer, a flag or a text, tried in that order.
struct MacroArgValue {
  std::variant<double, std::int64_t, bool, std::string> v;
  static constexpr std::string_view record_untagged_name = "MacroArgValue";
  static bool record_from_value(const Value& value, MacroArgValue& out);
  static Value record_to_value(const MacroArgValue& in);
};

struct AdjustParameter {
  AdjustableParameter parameter = AdjustableParameter::NozzleTemp;
  double delta = 0;
  static const Shape& record_shape();
};
struct NotifyOperator {
  std::string message;
  static const Shape& record_shape();
};
struct PausePrint {
  static const Shape& record_shape();
};
struct AbortPrint {
  static const Shape& record_shape();
};
struct ExecuteMacro {
  std::string name;
  std::map<std::string, MacroArgValue> args;
  static const Shape& record_shape();
};
struct AdaptiveAction {
  std::variant<AdjustParameter, NotifyOperator, PausePrint, AbortPrint, ExecuteMacro> value;
  static const Shape& record_shape();
};

struct AdaptiveRule {
  std::string id;
  std::string name;
  bool enabled = true;
  AdaptiveTrigger trigger;
  std::vector<AdaptiveAction> actions;
  std::int32_t priority = 0;
  static const Shape& record_shape();
};

struct PathAttachment {
  std::filesystem::path path;
  static const Shape& record_shape();
};
struct UrlAttachment {
  std::string url;
  static const Shape& record_shape();
};
struct ImageAttachment {
  std::string mime;
  std::string data;
  static const Shape& record_shape();
};
struct Attachment {
  std::variant<PathAttachment, UrlAttachment, ImageAttachment> value;
  static const Shape& record_shape();
};

// Every number kind, each optional so that a case can give one at a time.
struct Numbers {
  std::optional<std::uint8_t> u8;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<float> f32;
  std::optional<double> f64;
  static const Shape& record_shape();
};

// A record read by probe kind name: JSON text in, one line out (the record written back as
// compact sorted JSON, or the error text).
struct ProbeKind {
  std::string_view name;
  std::function<std::string(std::string_view)> from_text;   // straight from text
  std::function<std::string(std::string_view)> from_value;  // text -> value -> record
};
const std::vector<ProbeKind>& probe_kinds();
const ProbeKind* find_probe_kind(std::string_view name);

}  // namespace record::examples
