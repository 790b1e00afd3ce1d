/*
 * Describes the example records to the codec as tables that tie a JSON field name to a struct
 * member, and offers them by name as probes that take text and return text. The record_shape()
 * functions each build their table on the first call and return a reference to that one static
 * object. Larger records nest smaller ones, and the tagged shapes choose among the alternatives of
 * a variant. The probes at the end run a type through both reading routes and write the result
 * back, so the two can be compared.
 */
#include "shapes.hpp"

#include "record/json.hpp"

namespace record::examples {

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const Shape& PrinterAddParams::record_shape() {
  using R = PrinterAddParams;
  // Only `kind` is marked defaulted; its starting value, "klipper", is the member initialiser in
  // the struct, not part of this table. Changing the default means changing the struct.
  static const auto shape = Shape::record<R>("PrinterAddParams", {
      field("name", &R::name),
      field("address", &R::address),
      field("kind", &R::kind, defaulted),
      field("camera_url", &R::camera_url),
  });
  return shape;
}

const Shape& PrinterRemoveParams::record_shape() {
  using R = PrinterRemoveParams;
  static const auto shape = Shape::record<R>("PrinterRemoveParams", {field("printer_id", &R::printer_id)});
  return shape;
}

const Shape& AdaptiveRuleIdParams::record_shape() {
  using R = AdaptiveRuleIdParams;
  // The shape name is "Params", not the C++ type name, and UrlParams uses the same one. The probe
  // names are what tell the two apart.
  static const auto shape = Shape::record<R>("Params", {field("rule_id", &R::rule_id)});
  return shape;
}

const Shape& UrlParams::record_shape() {
  using R = UrlParams;
  static const auto shape = Shape::record<R>("Params", {field("url", &R::url)});
  return shape;
}

const Shape& OpenUrl::record_shape() {
  using R = OpenUrl;
  // Has the same single field as UrlParams but passes strict, so the pair covers both treatments
  // of unknown keys.
  static const auto shape = Shape::record<R>("OpenUrl", {field("url", &R::url)}, strict);
  return shape;
}

const Shape& Review::record_shape() {
  using R = Review;
  // Puts three kinds of field side by side: `job_id` without a flag, `quality` with optional_pos
  // and `note` with defaulted.
  static const auto shape = Shape::record<R>("Review", {
      field("job_id", &R::job_id),
      field("quality", &R::quality, optional_pos),
      field("note", &R::note, defaulted),
  }, strict);
  return shape;
}

const Shape& PrintListParams::record_shape() {
  using R = PrintListParams;
  // Both ids are optional strings and differ only in the flag, which sets a plain optional against
  // one that refuses null. `limit` starts at 100.
  static const auto shape = Shape::record<R>("PrintListParams", {
      field("printer_id", &R::printer_id),
      field("project_hash", &R::project_hash, optional_no_null),
      field("limit", &R::limit, defaulted),
  });
  return shape;
}

const Shape& VexmoorBinding::record_shape() {
  using R = VexmoorBinding;
  // Strictness belongs to each shape: this one is strict although PrintSubmitParams, which holds a
  // list of these, is not.
  static const auto shape = Shape::record<R>("VexmoorBinding", {
      field("machine_slot", &R::machine_slot),
      field("head_idx", &R::head_idx),
  }, strict);
  return shape;
}

const Shape& Snapshot::record_shape() {
  using R = Snapshot;
  // `settings` maps free keys to raw Value trees, so strict concerns the four names listed here
  // and not the keys inside that map.
  static const auto shape = Shape::record<R>("Snapshot", {
      field("version", &R::version),
      field("settings", &R::settings),
      field("object_count", &R::object_count),
      field("has_object_overrides", &R::has_object_overrides),
  }, strict);
  return shape;
}

const Shape& PrintSubmitParams::record_shape() {
  using R = PrintSubmitParams;
  // The two defaulted lists start empty and `start` begins as true. The other optional fields
  // carry no flag, unlike `project_hash` in PrintListParams.
  static const auto shape = Shape::record<R>("PrintSubmitParams", {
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

const Shape& ManualEvent::record_shape() {
  using R = ManualEvent;
  static const auto shape = Shape::record<R>("ManualEvent", {field("event_label", &R::event_label)});
  return shape;
}
const Shape& Threshold::record_shape() {
  using R = Threshold;
  static const auto shape = Shape::record<R>("Threshold", {
      field("metric", &R::metric), field("op", &R::op), field("value", &R::value)});
  return shape;
}
const Shape& Defect::record_shape() {
  using R = Defect;
  static const auto shape = Shape::record<R>("Defect", {
      field("kind", &R::kind), field("min_confidence", &R::min_confidence)});
  return shape;
}
const Shape& AdaptiveTrigger::record_shape() {
  // The names stand in the order of the variant's alternatives and equal the names of their
  // shapes. Keep the variant, this list and those shapes in step when adding a trigger.
  static const auto shape = Shape::tagged("AdaptiveTrigger", "type", &AdaptiveTrigger::value,
                                          {{"ManualEvent"}, {"Threshold"}, {"Defect"}});
  return shape;
}

// Number is tested first, so a JSON 5 is stored as the double 5.0 and the integer alternative is
// not produced here. Null, arrays and objects return false and leave `out` as it was.
bool MacroArgValue::record_from_value(const Value& value, MacroArgValue& out) {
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
Value MacroArgValue::record_to_value(const MacroArgValue& in) {
  // The case numbers are positions in the variant, so reordering its alternatives means
  // renumbering them; a mismatched std::get throws. Case 1 serves values that code has set as
  // integers itself.
  switch (in.v.index()) {
    case 0: return std::get<double>(in.v);
    case 1: return std::get<std::int64_t>(in.v);
    case 2: return std::get<bool>(in.v);
    default: return std::get<std::string>(in.v);
  }
}

const Shape& AdjustParameter::record_shape() {
  using R = AdjustParameter;
  static const auto shape = Shape::record<R>("AdjustParameter", {
      field("parameter", &R::parameter), field("delta", &R::delta)});
  return shape;
}
const Shape& NotifyOperator::record_shape() {
  using R = NotifyOperator;
  static const auto shape = Shape::record<R>("NotifyOperator", {field("message", &R::message)});
  return shape;
}
const Shape& PausePrint::record_shape() {
  // An empty field list: within AdaptiveAction the `type` tag is all that distinguishes this from
  // AbortPrint.
  static const auto shape = Shape::record<PausePrint>("PausePrint", {});
  return shape;
}
const Shape& AbortPrint::record_shape() {
  static const auto shape = Shape::record<AbortPrint>("AbortPrint", {});
  return shape;
}
const Shape& ExecuteMacro::record_shape() {
  using R = ExecuteMacro;
  // Each value in `args` goes through MacroArgValue's own conversions above instead of a shape.
  // Without arguments the map starts empty.
  static const auto shape = Shape::record<R>("ExecuteMacro", {
      field("name", &R::name), field("args", &R::args, defaulted)});
  return shape;
}
const Shape& AdaptiveAction::record_shape() {
  // Keeps the same order as the variant in AdaptiveAction, as for AdaptiveTrigger.
  static const auto shape = Shape::tagged(
      "AdaptiveAction", "type", &AdaptiveAction::value,
      {{"AdjustParameter"}, {"NotifyOperator"}, {"PausePrint"}, {"AbortPrint"}, {"ExecuteMacro"}});
  return shape;
}

const Shape& AdaptiveRule::record_shape() {
  using R = AdaptiveRule;
  // `enabled` starts as true and `priority` as 0. `trigger` holds one tagged value and `actions` a
  // list of them, so one rule exercises both tagged shapes.
  static const auto shape = Shape::record<R>("AdaptiveRule", {
      field("id", &R::id),
      field("name", &R::name),
      field("enabled", &R::enabled, defaulted),
      field("trigger", &R::trigger),
      field("actions", &R::actions),
      field("priority", &R::priority, defaulted),
  });
  return shape;
}

const Shape& PathAttachment::record_shape() {
  static const auto shape = Shape::record<PathAttachment>("Path", {field("path", &PathAttachment::path)});
  return shape;
}
const Shape& UrlAttachment::record_shape() {
  static const auto shape = Shape::record<UrlAttachment>("Url", {field("url", &UrlAttachment::url)});
  return shape;
}
const Shape& ImageAttachment::record_shape() {
  using R = ImageAttachment;
  static const auto shape = Shape::record<R>("Image", {field("mime", &R::mime), field("data", &R::data)});
  return shape;
}
const Shape& Attachment::record_shape() {
  // Here the tag key is `kind`, and each entry pairs a lower-case tag with a shape name, such as
  // "path" with "Path". The lists above give one string because tag and name are the same.
  static const auto shape = Shape::tagged("Attachment", "kind", &Attachment::value,
                                          {{"path", "Path"}, {"url", "Url"}, {"image", "Image"}});
  return shape;
}

const Shape& Numbers::record_shape() {
  using R = Numbers;
  static const auto shape = Shape::record<R>("Numbers", {
      field("u8", &R::u8), field("u32", &R::u32), field("u64", &R::u64), field("i32", &R::i32),
      field("i64", &R::i64), field("f32", &R::f32), field("f64", &R::f64)});
  return shape;
}
// clang-format on

namespace {

// A failed write yields its error text in place of JSON, so the caller gets one string either way.
template <class T>
std::string written(const T& v) {
  auto w = write_value(v);
  if (!w) return w.error().text();
  return to_compact(*w);
}

// Fixes T at compile time inside two lambdas without captures, so probes of different types fit in
// one vector. `name` is a view that is not copied here; pass a literal or other text that outlives
// the list.
template <class T>
ProbeKind probe(std::string_view name) {
  return ProbeKind{name,
                   [](std::string_view text) -> std::string {
                     auto r = from_text<T>(text);
                     if (!r) return r.error().text();
                     return written(*r);
                   },
                   [](std::string_view text) -> std::string {
                     // This route can fail at two points, in parsing the text or in reading the
                     // record from the tree, and returns whichever error comes first.
                     auto v = parse(text);
                     if (!v) return v.error().text();
                     auto r = from_value<T>(std::move(*v));
                     if (!r) return r.error().text();
                     return written(*r);
                   }};
}

}  // namespace

const std::vector<ProbeKind>& probe_kinds() {
  // Built once and not changed afterwards, so pointers to its elements stay valid. A new record
  // must be added here to be found by name; the array and vector entries have names made up for
  // the probe.
  static const std::vector<ProbeKind> kinds = {
      probe<Value>("value"),
      probe<PrinterAddParams>("PrinterAddParams"),
      probe<PrinterRemoveParams>("PrinterRemoveParams"),
      probe<AdaptiveRuleIdParams>("AdaptiveRuleIdParams"),
      probe<UrlParams>("UrlParams"),
      probe<OpenUrl>("OpenUrl"),
      probe<Review>("Review"),
      probe<PrintListParams>("PrintListParams"),
      probe<VexmoorBinding>("VexmoorBinding"),
      probe<Snapshot>("Snapshot"),
      probe<PrintSubmitParams>("PrintSubmitParams"),
      probe<AdaptiveTrigger>("AdaptiveTrigger"),
      probe<AdaptiveAction>("AdaptiveAction"),
      probe<AdaptiveRule>("AdaptiveRule"),
      probe<Attachment>("Attachment"),
      probe<LockLevel>("LockLevel"),
      probe<PresetKind>("PresetKind"),
      probe<SettingScope>("SettingScope"),
      probe<SettingValue>("SettingValue"),
      probe<SettingValues>("SettingValues"),
      probe<Numbers>("Numbers"),
      probe<Uuid>("Uuid"),
      probe<DateTime>("DateTime"),
      probe<std::array<double, 2>>("Pair"),
      probe<std::array<double, 3>>("Triple"),
      probe<std::vector<std::string>>("Texts"),
  };
  return kinds;
}

// Compares names exactly, including case, and gives nullptr for an unknown one. The pointer refers
// into the static list, so the caller must not delete it.
const ProbeKind* find_probe_kind(std::string_view name) {
  for (const auto& k : probe_kinds()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace record::examples
