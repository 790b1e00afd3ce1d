#include "requests/assistant_params.hpp"

#include <array>
#include <string_view>

namespace requests {

using record::defaulted;
using record::field;
using record::optional_pos;

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& attachment::Path::record_shape() {
  using R = Path;
  static const auto shape = record::Shape::record<R>("Path", {field("path", &R::path)});
  return shape;
}

const record::Shape& attachment::Url::record_shape() {
  using R = Url;
  static const auto shape = record::Shape::record<R>("Url", {field("url", &R::url)});
  return shape;
}

const record::Shape& attachment::Image::record_shape() {
  using R = Image;
  static const auto shape = record::Shape::record<R>("Image", {
      field("mime", &R::mime),
      field("data", &R::data),
  });
  return shape;
}

const record::Shape& Attachment::record_shape() {
  static const auto shape = record::Shape::tagged<Attachment>(
      "Attachment", "kind", &Attachment::variant,
      {{"path", "Path"}, {"url", "Url"}, {"image", "Image"}});
  return shape;
}

const record::Shape& SendContext::record_shape() {
  using R = SendContext;
  static const auto shape = record::Shape::record<R>(
      "SendContext", {field("selected_object_ids", &R::selected_object_ids, defaulted)});
  return shape;
}

const record::Shape& SendParams::record_shape() {
  using R = SendParams;
  static const auto shape = record::Shape::record<R>("SendParams", {
      field("turn_id", &R::turn_id),
      field("text", &R::text),
      field("attachments", &R::attachments, defaulted),
      field("history", &R::history, defaulted),
      field("locale", &R::locale, optional_pos),
      field("cycle_id", &R::cycle_id, optional_pos),
      field("context", &R::context, optional_pos),
  });
  return shape;
}

const record::Shape& ToolResultParams::record_shape() {
  using R = ToolResultParams;
  static const auto shape = record::Shape::record<R>("ToolResultParams", {
      field("turn_id", &R::turn_id),
      field("call_id", &R::call_id),
      field("ok", &R::ok),
      field("result", &R::result, optional_pos),
      field("error", &R::error, optional_pos),
  });
  return shape;
}

const record::Shape& CancelParams::record_shape() {
  using R = CancelParams;
  static const auto shape =
      record::Shape::record<R>("CancelParams", {field("turn_id", &R::turn_id)});
  return shape;
}

const record::EnumShape& record_enum(Orientation) {
  static const record::EnumShape shape{"Orientation", {"auto", "as_is"}};
  return shape;
}

const record::Shape& PartRequest::record_shape() {
  using R = PartRequest;
  static const auto shape = record::Shape::record<R>("PartRequest", {
      field("part_id", &R::part_id),
      field("copies", &R::copies, defaulted),
      field("orientation", &R::orientation, defaulted),
  });
  return shape;
}

const record::Shape& PlacePartsArgs::record_shape() {
  using R = PlacePartsArgs;
  static const auto shape =
      record::Shape::record<R>("PlacePartsArgs", {field("parts", &R::parts)});
  return shape;
}

std::string ListedPresetKind::record_read_value(const record::Value& v, ListedPresetKind& out) {
  if (!v.is_string()) {
    return "invalid type: " + record::describe_found(v) + ", expected a string";
  }
  const auto& text = v.get_ref<const std::string&>();
  if (text == "process") {
    out.kind = record::PresetKind::Process;
  } else if (text == "filament") {
    out.kind = record::PresetKind::Filament;
  } else {
    return "kind must be \"process\" or \"filament\", got \"" + text + "\"";
  }
  return {};
}

record::Value ListedPresetKind::record_to_value(const ListedPresetKind& in) {
  return in.kind == record::PresetKind::Filament ? "filament" : "process";
}

const record::Shape& ListPresetsArgs::record_shape() {
  using R = ListPresetsArgs;
  static const auto shape = record::Shape::record<R>("ListPresetsArgs", {
      field("kind", &R::kind),
  });
  return shape;
}

const record::Shape& DescribeSettingsArgs::record_shape() {
  using R = DescribeSettingsArgs;
  static const auto shape = record::Shape::record<R>("DescribeSettingsArgs", {
      field("keys", &R::keys, optional_pos),
      field("query", &R::query, optional_pos),
  });
  return shape;
}

const record::Shape& ProposedChange::record_shape() {
  using R = ProposedChange;
  static const auto shape = record::Shape::record<R>("ProposedChange", {
      field("key", &R::key),
      field("value", &R::value),
      field("reason", &R::reason, defaulted),
      field("source", &R::source, defaulted),
      field("head", &R::head, optional_pos),
  });
  return shape;
}

const record::Shape& SetSettingsArgs::record_shape() {
  using R = SetSettingsArgs;
  static const auto shape =
      record::Shape::record<R>("SetSettingsArgs", {field("changes", &R::changes)});
  return shape;
}

const record::Shape& SetObjectSettingsArgs::record_shape() {
  using R = SetObjectSettingsArgs;
  static const auto shape = record::Shape::record<R>("SetObjectSettingsArgs", {
      field("object_id", &R::object_id),
      field("changes", &R::changes),
  });
  return shape;
}

bool AskView::record_from_value(const record::Value& v, AskView& out) {
  static constexpr std::array<std::string_view, 5> kViews{"top", "iso", "front", "right",
                                                          "bottom"};
  out.name.reset();
  if (!v.is_string()) return true;
  const auto& text = v.get_ref<const std::string&>();
  for (auto view : kViews) {
    if (text == view) out.name = text;
  }
  return true;
}

record::Value AskView::record_to_value(const AskView& in) {
  return in.name ? record::Value(*in.name) : record::Value(nullptr);
}

const record::Shape& AskUserArgs::record_shape() {
  using R = AskUserArgs;
  static const auto shape = record::Shape::record<R>("AskUserArgs", {
      field("question", &R::question),
      field("options", &R::options, defaulted),
      field("why", &R::why, optional_pos),
      field("view", &R::view, defaulted),
      field("mark", &R::mark, optional_pos),
      field("topic", &R::topic, optional_pos),
  });
  return shape;
}

const record::Shape& ShowVariantsArgs::record_shape() {
  using R = ShowVariantsArgs;
  static const auto shape = record::Shape::record<R>("ShowVariantsArgs", {
      field("group", &R::group),
      field("supports_note", &R::supports_note, optional_pos),
  });
  return shape;
}

const record::Shape& AddedFeature::record_shape() {
  using R = AddedFeature;
  static const auto shape = record::Shape::record<R>("AddedFeature", {
      field("what", &R::what),
      field("why", &R::why),
  });
  return shape;
}

const record::Shape& FinishArgs::record_shape() {
  using R = FinishArgs;
  static const auto shape = record::Shape::record<R>("FinishArgs", {
      field("summary", &R::summary),
      field("added", &R::added, defaulted),
      field("supports_note", &R::supports_note),
  });
  return shape;
}

const record::Shape& ImportedObject::record_shape() {
  using R = ImportedObject;
  static const auto shape = record::Shape::record<R>("ImportedObject", {
      field("part_id", &R::part_id),
      field("object_id", &R::object_id),
      field("mesh_path", &R::mesh_path, optional_pos),
  });
  return shape;
}

const record::Shape& FailedPart::record_shape() {
  using R = FailedPart;
  static const auto shape = record::Shape::record<R>("FailedPart", {
      field("part_id", &R::part_id),
      field("error", &R::error),
  });
  return shape;
}

const record::Shape& Imported::record_shape() {
  using R = Imported;
  static const auto shape = record::Shape::record<R>("Imported", {
      field("objects", &R::objects, defaulted),
      field("failed", &R::failed, defaulted),
  });
  return shape;
}

const record::Shape& PlacedObject::record_shape() {
  using R = PlacedObject;
  static const auto shape = record::Shape::record<R>("PlacedObject", {
      field("object_id", &R::object_id),
      field("name", &R::name),
      field("size_mm", &R::size_mm, defaulted),
  });
  return shape;
}

const record::Shape& Placed::record_shape() {
  using R = Placed;
  static const auto shape = record::Shape::record<R>("Placed", {
      field("objects", &R::objects),
      field("fits", &R::fits),
  });
  return shape;
}

const record::Shape& StepIssue::record_shape() {
  using R = StepIssue;
  static const auto shape = record::Shape::record<R>("StepIssue", {field("id", &R::id)});
  return shape;
}

const record::Shape& BuildAnswer::record_shape() {
  using R = BuildAnswer;
  static const auto shape = record::Shape::record<R>("BuildAnswer", {
      field("part_ref", &R::part_ref),
      field("object_ids", &R::object_ids),
      field("rejected_steps", &R::rejected_steps),
      field("failed_steps", &R::failed_steps),
  });
  return shape;
}

const record::Shape& MeasuredObject::record_shape() {
  using R = MeasuredObject;
  static const auto shape = record::Shape::record<R>("MeasuredObject", {
      field("object_id", &R::object_id),
      field("bodies", &R::bodies),
      field("skipped_op_ids", &R::skipped_op_ids),
  });
  return shape;
}

const record::Shape& Measured::record_shape() {
  using R = Measured;
  static const auto shape = record::Shape::record<R>("Measured", {
      field("part_ref", &R::part_ref),
      field("size_mm", &R::size_mm),
      field("manifold", &R::manifold),
      field("max_overhang_deg", &R::max_overhang_deg),
      field("fits_bed", &R::fits_bed, optional_pos),
      field("per_part", &R::per_part),
  });
  return shape;
}

const record::Shape& WindowRejected::record_shape() {
  using R = WindowRejected;
  static const auto shape = record::Shape::record<R>("WindowRejected", {
      field("key", &R::key),
      field("why", &R::why),
  });
  return shape;
}

const record::Shape& WindowAnswer::record_shape() {
  using R = WindowAnswer;
  static const auto shape = record::Shape::record<R>("WindowAnswer", {
      field("applied", &R::applied),
      field("rejected", &R::rejected, defaulted),
  });
  return shape;
}

const record::Shape& Dimension::record_shape() {
  using R = Dimension;
  static const auto shape = record::Shape::record<R>("Dimension", {
      field("name", &R::name),
      field("value", &R::value),
      field("tolerance_mm", &R::tolerance_mm),
  });
  return shape;
}

const record::Shape& Spec::record_shape() {
  using R = Spec;
  static const auto shape = record::Shape::record<R>("Spec", {
      field("dimensions", &R::dimensions, defaulted),
      field("parts", &R::parts, optional_pos),
  });
  return shape;
}
// clang-format on

}  // namespace requests
