/*
 * Ties each print request record to a table that pairs message keys with struct members, from
 * which the record library reads and writes the struct. Each record_shape() builds its table once,
 * on the first call, and returns a reference to that same object afterwards. Two functions go
 * further: one compares snapshots by value, the other turns a person's confirmation into a
 * submission.
 */
#include "requests/print_params.hpp"

namespace requests {

using record::defaulted;
using record::field;
using record::optional_no_null;
using record::optional_pos;

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& VexmoorBinding::record_shape() {
  using R = VexmoorBinding;
  static const auto shape = record::Shape::record<R>("VexmoorBinding", {
      field("machine_slot", &R::machine_slot),
      field("head_idx", &R::head_idx),
  }, record::strict);
  return shape;
}

const record::Shape& Snapshot::record_shape() {
  using R = Snapshot;
  static const auto shape = record::Shape::record<R>("Snapshot", {
      field("version", &R::version),
      field("settings", &R::settings),
      field("object_count", &R::object_count),
      field("has_object_overrides", &R::has_object_overrides),
  }, record::strict);
  return shape;
}

bool Snapshot::operator==(const Snapshot& other) const {
  // Comparing the sizes here is what lets the loop below test only the end of a: with equal sizes,
  // b cannot run past its own map.
  if (version != other.version || object_count != other.object_count ||
      has_object_overrides != other.has_object_overrides ||
      settings.size() != other.settings.size()) {
    return false;
  }
  // Both maps are in key order, so equal maps meet pair by pair. {"a":1} against {"a":1.0} agrees
  // on the key and then fails in typed_equal.
  for (auto a = settings.begin(), b = other.settings.begin(); a != settings.end(); ++a, ++b) {
    if (a->first != b->first || !record::typed_equal(a->second, b->second)) return false;
  }
  return true;
}

const record::Shape& PrintSubmitParams::record_shape() {
  using R = PrintSubmitParams;
  // Unlisted keys at this level do not fail the read, as record::strict is not given. The nested
  // Snapshot and VexmoorBinding are strict, so a stray key inside either refuses the whole
  // submission.
  static const auto shape = record::Shape::record<R>("PrintSubmitParams", {
      field("vexmoor_bindings", &R::vexmoor_bindings, defaulted),
      field("experience_snapshot", &R::experience_snapshot),
      field("printer_id", &R::printer_id),
      field("project_hash", &R::project_hash),
      field("gcode_path", &R::gcode_path),
      field("remote_name", &R::remote_name),
      field("gcode_contents", &R::gcode_contents),
      field("preset_ids", &R::preset_ids, defaulted),
      field("traceability_run_id", &R::traceability_run_id),
      field("start", &R::start, defaulted),
  });
  return shape;
}

const record::Shape& PrintListParams::record_shape() {
  using R = PrintListParams;
  // A call without limit keeps the member's initialiser, 100.
  static const auto shape = record::Shape::record<R>("PrintListParams", {
      field("printer_id", &R::printer_id),
      field("project_hash", &R::project_hash, optional_no_null),
      field("limit", &R::limit, defaulted),
  });
  return shape;
}

const record::Shape& PrintJobIdParams::record_shape() {
  using R = PrintJobIdParams;
  static const auto shape =
      record::Shape::record<R>("PrintJobIdParams", {field("job_id", &R::job_id)});
  return shape;
}

const record::Shape& ConfirmParams::record_shape() {
  using R = ConfirmParams;
  static const auto shape = record::Shape::record<R>("ConfirmParams", {
      field("printer_id", &R::printer_id),
      field("gcode_path", &R::gcode_path),
      field("remote_name", &R::remote_name),
      field("start", &R::start, defaulted),
      field("preset_ids", &R::preset_ids, defaulted),
      field("parts", &R::parts, defaulted),
      field("wait_ms", &R::wait_ms),
  });
  return shape;
}

PrintSubmitParams confirmed_submit_params(const ConfirmParams& confirm) {
  // What is not copied below keeps its initial value: no snapshot, no project hash, no inline
  // G-code, no bindings. The confirmation's parts and wait_ms have no member here and are dropped.
  PrintSubmitParams params;
  params.printer_id = confirm.printer_id;
  params.gcode_path = confirm.gcode_path;
  params.remote_name = confirm.remote_name;
  params.preset_ids = confirm.preset_ids;
  params.start = confirm.start;
  return params;
}

const record::Shape& EvidenceExportParams::record_shape() {
  using R = EvidenceExportParams;
  static const auto shape = record::Shape::record<R>("Params", {
      field("run_id", &R::run_id),
      field("dest_path", &R::dest_path),
  }, record::strict);
  return shape;
}

const record::Shape& Review::record_shape() {
  using R = Review;
  static const auto shape = record::Shape::record<R>("Review", {
      field("job_id", &R::job_id),
      field("quality", &R::quality, optional_pos),
      field("note", &R::note, defaulted),
  }, record::strict);
  return shape;
}
// clang-format on

}  // namespace requests
