/*
 * Defines how the assistant's records become JSON. Each record describes itself once through a
 * shape, a table that pairs key names with members, and the to_value overloads at the end hand the
 * record to the generic writer, which works from that shape. Plain records list their fields,
 * while an intake failure is a tagged shape that picks one of the alternatives and adds its kind.
 */
#include "assistant/records.hpp"

namespace assistant::records {

using record::field;

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& SettingChange::record_shape() {
  using R = SettingChange;
  // Built on the first call and shared afterwards; a function-local static is initialised once
  // even when several threads arrive together, and the returned reference stays valid until the
  // program's static objects are destroyed.
  static const auto shape = record::Shape::record<R>("SettingChange", {
      field("scope", &R::scope),
      field("key", &R::key),
      field("slot_idx", &R::slot_idx),
      field("value", &R::value),
      field("reason", &R::reason),
      field("source", &R::source),
  });
  return shape;
}

const record::Shape& KeyValue::record_shape() {
  using R = KeyValue;
  static const auto shape = record::Shape::record<R>("KeyValue", {
      field("key", &R::key),
      field("value", &R::value),
  });
  return shape;
}

const record::Shape& ObjectSettingsResult::record_shape() {
  using R = ObjectSettingsResult;
  // per_object is a map from part id to a list of KeyValue, so its entries are written with the
  // KeyValue table above.
  static const auto shape = record::Shape::record<R>("ObjectSettingsResult", {
      field("settings", &R::settings),
      field("per_object", &R::per_object),
      field("dropped", &R::dropped),
  });
  return shape;
}

namespace intake_failure {
const record::Shape& NeedsManualDownload::record_shape() {
  using R = NeedsManualDownload;
  static const auto shape = record::Shape::record<R>("NeedsManualDownload", {
      field("url", &R::url),
  });
  return shape;
}
const record::Shape& Unsupported::record_shape() {
  using R = Unsupported;
  static const auto shape = record::Shape::record<R>("Unsupported", {
      field("name", &R::name),
  });
  return shape;
}
const record::Shape& LimitExceeded::record_shape() {
  using R = LimitExceeded;
  static const auto shape = record::Shape::record<R>("LimitExceeded", {
      field("name", &R::name),
      field("what", &R::what),
  });
  return shape;
}
const record::Shape& DownloadFailed::record_shape() {
  using R = DownloadFailed;
  static const auto shape = record::Shape::record<R>("DownloadFailed", {
      field("url", &R::url),
      field("message", &R::message),
  });
  return shape;
}
const record::Shape& Unreadable::record_shape() {
  using R = Unreadable;
  static const auto shape = record::Shape::record<R>("Unreadable", {
      field("name", &R::name),
      field("message", &R::message),
  });
  return shape;
}
const record::Shape& VantrelProject::record_shape() {
  using R = VantrelProject;
  static const auto shape = record::Shape::record<R>("VantrelProject", {
      field("name", &R::name),
  });
  return shape;
}
const record::Shape& NoModelsFound::record_shape() {
  // No fields: the written failure consists of its kind alone.
  static const auto shape = record::Shape::record<NoModelsFound>("NoModelsFound", {});
  return shape;
}
}  // namespace intake_failure

const record::Shape& IntakeFailure::record_shape() {
  // Each pair gives the value written under "kind" and the name of the alternative's shape. The
  // pairs stand in the same order as the alternatives of the variant, and the second names repeat
  // those given to the shapes above; keep both in step when adding a failure.
  static const auto shape = record::Shape::tagged<IntakeFailure>(
      "IntakeFailure", "kind", &IntakeFailure::variant,
      {{"needs_manual_download", "NeedsManualDownload"},
       {"unsupported", "Unsupported"},
       {"limit_exceeded", "LimitExceeded"},
       {"download_failed", "DownloadFailed"},
       {"unreadable", "Unreadable"},
       {"vantrel_project", "VantrelProject"},
       {"no_models_found", "NoModelsFound"}});
  return shape;
}
// clang-format on

record::Value to_value(const SettingChange& change) { return record::to_value(change); }
// The qualified call matters: an unqualified to_value would pick this very overload and recurse
// without end.
record::Value to_value(const KeyValue& pair) { return record::to_value(pair); }
record::Value to_value(const ObjectSettingsResult& result) { return record::to_value(result); }
record::Value to_value(const IntakeFailure& failure) { return record::to_value(failure); }
// This type and the next are aliases of records defined elsewhere; overloads here let the list
// template write vectors of them too.
record::Value to_value(const AuthorPlate& plate) { return record::to_value(plate); }
record::Value to_value(const WindowRejected& rejected) { return record::to_value(rejected); }

}  // namespace assistant::records
