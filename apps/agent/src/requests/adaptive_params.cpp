/*
 * Describes to the record layer how adaptive rules, their triggers and actions, and the parameters
 * of the adaptive methods look as JSON. Each type hands out one shape, and the shapes nest: a
 * rule's fields lead to the tagged trigger and action, whose variants have shapes of their own.
 * Macro arguments carry no tag, so they convert by hand, choosing the alternative from the JSON
 * type.
 */
#include "requests/adaptive_params.hpp"

#include <cmath>

namespace requests {

using record::defaulted;
using record::field;

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& trigger::ManualEvent::record_shape() {
  using R = ManualEvent;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The language makes this first initialization happen once even when threads race. The
  // other shapes here work the same way.
  static const auto shape =
      record::Shape::record<R>("ManualEvent", {field("event_label", &R::event_label)});
  return shape;
}

const record::Shape& trigger::Threshold::record_shape() {
  using R = Threshold;
  static const auto shape = record::Shape::record<R>("Threshold", {
      field("metric", &R::metric),
      field("op", &R::op),
      field("value", &R::value),
  });
  return shape;
}

const record::Shape& trigger::Defect::record_shape() {
  using R = Defect;
  static const auto shape = record::Shape::record<R>("Defect", {
      field("kind", &R::kind),
      field("min_confidence", &R::min_confidence),
  });
  return shape;
}

const record::Shape& AdaptiveTrigger::record_shape() {
  // The names stand in the order of the alternatives of `variant`; a new trigger has to be added
  // at the same place in both.
  static const auto shape = record::Shape::tagged<AdaptiveTrigger>(
      "AdaptiveTrigger", "type", &AdaptiveTrigger::variant,
      {{"ManualEvent"}, {"Threshold"}, {"Defect"}});
  return shape;
}

// Numbers are stored as double, so 3 becomes 3.0 and integers beyond 2^53 may lose digits. Null,
// arrays and objects are refused, and `out` is then left as it was.
bool MacroArgValue::record_from_value(const record::Value& value, MacroArgValue& out) {
  if (value.is_number()) {
    out.v = value.get<double>();
  } else if (value.is_boolean()) {
    out.v = value.get<bool>();
  } else if (value.is_string()) {
    out.v = value.get<std::string>();
  } else {
    return false;
  }
  return true;
}

// Not a full mirror of reading: a non-finite double is written as null, which `record_from_value`
// refuses, and an integer set by code comes back as a double.
record::Value MacroArgValue::record_to_value(const MacroArgValue& in) {
  return std::visit(
      [](const auto& x) -> record::Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, double>) {
          return std::isfinite(x) ? record::Value(x) : record::Value(nullptr);
        } else {
          return record::Value(x);
        }
      },
      in.v);
}

const record::Shape& action::AdjustParameter::record_shape() {
  using R = AdjustParameter;
  static const auto shape = record::Shape::record<R>("AdjustParameter", {
      field("parameter", &R::parameter),
      field("delta", &R::delta),
  });
  return shape;
}

const record::Shape& action::NotifyOperator::record_shape() {
  using R = NotifyOperator;
  static const auto shape =
      record::Shape::record<R>("NotifyOperator", {field("message", &R::message)});
  return shape;
}

const record::Shape& action::PausePrint::record_shape() {
  // No fields to carry: the variant's name in `type` says everything. `AbortPrint` is the same.
  static const auto shape = record::Shape::record<PausePrint>("PausePrint", {});
  return shape;
}

const record::Shape& action::AbortPrint::record_shape() {
  static const auto shape = record::Shape::record<AbortPrint>("AbortPrint", {});
  return shape;
}

const record::Shape& action::ExecuteMacro::record_shape() {
  using R = ExecuteMacro;
  // A macro without arguments may leave `args` out, which gives an empty map.
  static const auto shape = record::Shape::record<R>("ExecuteMacro", {
      field("name", &R::name),
      field("args", &R::args, defaulted),
  });
  return shape;
}

const record::Shape& AdaptiveAction::record_shape() {
  // As with the trigger, these names follow the order of the alternatives in `variant`.
  static const auto shape = record::Shape::tagged<AdaptiveAction>(
      "AdaptiveAction", "type", &AdaptiveAction::variant,
      {{"AdjustParameter"}, {"NotifyOperator"}, {"PausePrint"}, {"AbortPrint"}, {"ExecuteMacro"}});
  return shape;
}

const record::Shape& AdaptiveRule::record_shape() {
  using R = AdaptiveRule;
  // A rule that leaves out `enabled` or `priority` keeps the member initializers, true and 0. The
  // trigger and the actions have no such default.
  static const auto shape = record::Shape::record<R>("AdaptiveRule", {
      field("id", &R::id),
      field("name", &R::name),
      field("enabled", &R::enabled, defaulted),
      field("trigger", &R::trigger),
      field("actions", &R::actions),
      field("priority", &R::priority, defaulted),
  });
  return shape;
}

const record::Shape& AdaptiveRuleParams::record_shape() {
  using R = AdaptiveRuleParams;
  // This shape and the two below are named "Params", not after their types, so the name alone does
  // not tell them apart.
  static const auto shape = record::Shape::record<R>("Params", {field("rule", &R::rule)});
  return shape;
}

const record::Shape& AdaptiveRuleIdParams::record_shape() {
  using R = AdaptiveRuleIdParams;
  static const auto shape = record::Shape::record<R>("Params", {field("rule_id", &R::rule_id)});
  return shape;
}

const record::Shape& ManualEventParams::record_shape() {
  using R = ManualEventParams;
  static const auto shape = record::Shape::record<R>("Params", {
      field("printer_id", &R::printer_id),
      field("event_label", &R::event_label),
  });
  return shape;
}
// clang-format on

}  // namespace requests
