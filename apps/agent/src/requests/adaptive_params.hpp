#pragma once
// Adaptive print rules as the interface sets them (agent.adaptive.set) and as the agent lists
// them back (agent.adaptive.list), with the parameters of the adaptive methods.
//
// A rule ties one trigger to a list of actions. Trigger and action are internally tagged by
// `type`; both also read from an array whose first element names the variant. Only the
// registry (dispatch) gives rules a meaning: these records check forms, never values.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"

namespace requests {

// The most actions one adaptive rule holds, and arguments one macro action (README, "Bounds").
inline constexpr std::size_t kMaxRuleActions = 64;
inline constexpr std::size_t kMaxMacroArgs = 256;

// The variants live at namespace scope so that their default member initializers count when
// the variant is default-constructed; AdaptiveTrigger::ManualEvent etc. name them.
namespace trigger {
struct ManualEvent {
  std::string event_label;
  static const record::Shape& record_shape();
};
struct Threshold {
  std::string metric;
  record::ThresholdOp op = record::ThresholdOp::GreaterThan;
  double value = 0;
  static const record::Shape& record_shape();
};
struct Defect {
  std::string kind;
  float min_confidence = 0;  // listed back as the widened single (0.8 -> 0.800000011920929)
  static const record::Shape& record_shape();
};
}  // namespace trigger

struct AdaptiveTrigger {
  using ManualEvent = trigger::ManualEvent;
  using Threshold = trigger::Threshold;
  using Defect = trigger::Defect;

  std::variant<ManualEvent, Threshold, Defect> variant;
  static const record::Shape& record_shape();
};

// One argument of a macro action. Reading takes every JSON number as a real, so the integer
// form only comes from code that builds an action itself.
struct MacroArgValue {
  std::variant<double, std::int64_t, bool, std::string> v;

  static constexpr std::string_view record_untagged_name = "MacroArgValue";
  static bool record_from_value(const record::Value& value, MacroArgValue& out);
  static record::Value record_to_value(const MacroArgValue& in);
};

namespace action {
struct AdjustParameter {
  record::AdjustableParameter parameter = record::AdjustableParameter::NozzleTemp;
  double delta = 0;
  static const record::Shape& record_shape();
};
struct NotifyOperator {
  std::string message;
  static const record::Shape& record_shape();
};
struct PausePrint {
  static const record::Shape& record_shape();
};
struct AbortPrint {
  static const record::Shape& record_shape();
};
struct ExecuteMacro {
  std::string name;
  record::AtMostEntries<std::map<std::string, MacroArgValue>, kMaxMacroArgs> args;
  static const record::Shape& record_shape();
};
}  // namespace action

struct AdaptiveAction {
  using AdjustParameter = action::AdjustParameter;
  using NotifyOperator = action::NotifyOperator;
  using PausePrint = action::PausePrint;
  using AbortPrint = action::AbortPrint;
  using ExecuteMacro = action::ExecuteMacro;

  std::variant<AdjustParameter, NotifyOperator, PausePrint, AbortPrint, ExecuteMacro> variant;
  static const record::Shape& record_shape();
};

struct AdaptiveRule {
  std::string id;
  std::string name;
  bool enabled = true;
  AdaptiveTrigger trigger;
  record::AtMost<AdaptiveAction, kMaxRuleActions> actions;
  std::int32_t priority = 0;
  static const record::Shape& record_shape();
};

struct AdaptiveRuleParams {
  AdaptiveRule rule;
  static const record::Shape& record_shape();
};

struct AdaptiveRuleIdParams {
  std::string rule_id;
  static const record::Shape& record_shape();
};

struct ManualEventParams {
  std::string printer_id;
  std::string event_label;
  static const record::Shape& record_shape();
};

}  // namespace requests
