#pragma once
// What the assistant reads: the parameters of agent.assistant.send, .tool_result and .cancel;
// the arguments of the model's tool calls; and the slicer window's answers to the window
// requests of a turn (and the build spec the model writes for build_part).
//
// Forms only. Length limits of ids, the cycle rules, the limits on parts, copies and options,
// and what an answer means to the turn are for the assistant hub and the turn engine.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "record/enums.hpp"
#include "record/record.hpp"
#include "record/setting_value.hpp"

namespace requests {

// The longest lists a turn takes (README, "Bounds").
inline constexpr std::size_t kMaxSelectedObjects = 10'000;
inline constexpr std::size_t kMaxAttachments = 64;
inline constexpr std::size_t kMaxHistory = 10'000;
// The lists of a model's tool call: well past the turn's own limits (50 copies, 4 options, 40
// changes a call), which are checked after reading, so that only a call no turn could take is
// refused by its length.
inline constexpr std::size_t kMaxToolArgList = 1000;
// The lists of the window's answer to a request of a turn: past any scene the window holds.
inline constexpr std::size_t kMaxWindowAnswerList = 10'000;

// ---- agent.assistant.* parameters ----

namespace attachment {
struct Path {
  std::filesystem::path path;
  static const record::Shape& record_shape();
};
struct Url {
  std::string url;
  static const record::Shape& record_shape();
};
struct Image {
  std::string mime;
  std::string data;  // base64
  static const record::Shape& record_shape();
};
}  // namespace attachment

// A file, a link or an inline picture given with a message; tagged by `kind`.
struct Attachment {
  using Path = attachment::Path;
  using Url = attachment::Url;
  using Image = attachment::Image;

  std::variant<Path, Url, Image> variant;
  static const record::Shape& record_shape();
};

struct SendContext {
  record::AtMost<std::string, kMaxSelectedObjects> selected_object_ids;
  static const record::Shape& record_shape();
};

// By position all seven elements are needed; the last three may be null.
struct SendParams {
  std::string turn_id;
  std::string text;
  record::AtMost<Attachment, kMaxAttachments> attachments;
  record::AtMost<record::Value, kMaxHistory> history;
  std::optional<std::string> locale;
  std::optional<std::string> cycle_id;
  std::optional<SendContext> context;
  static const record::Shape& record_shape();
};

// A result given as null is no result: to the turn, a tool that succeeded with null and one
// that sent nothing are the same.
struct ToolResultParams {
  std::string turn_id;
  std::string call_id;
  bool ok = false;
  std::optional<record::Value> result;
  std::optional<std::string> error;
  static const record::Shape& record_shape();
};

struct CancelParams {
  std::string turn_id;
  static const record::Shape& record_shape();
};

// ---- tool call arguments ----

enum class Orientation : std::uint8_t { Auto, AsIs };
const record::EnumShape& record_enum(Orientation);

struct PartRequest {
  std::string part_id;
  std::uint32_t copies = 1;
  Orientation orientation = Orientation::Auto;
  static const record::Shape& record_shape();
};

struct PlacePartsArgs {
  record::AtMost<PartRequest, kMaxToolArgList> parts;
  static const record::Shape& record_shape();
};

// The preset kind a list_presets call asks for: "process" or "filament", nothing else.
struct ListedPresetKind {
  record::PresetKind kind = record::PresetKind::Process;
  static constexpr std::string_view record_value_name = "ListedPresetKind";
  static std::string record_read_value(const record::Value& v, ListedPresetKind& out);
  static record::Value record_to_value(const ListedPresetKind& in);
};

struct ListPresetsArgs {
  ListedPresetKind kind;
  static const record::Shape& record_shape();
};

struct DescribeSettingsArgs {
  std::optional<record::AtMost<std::string, kMaxToolArgList>> keys;
  std::optional<std::string> query;
  static const record::Shape& record_shape();
};

struct ProposedChange {
  std::string key;
  record::SettingValue value;
  std::string reason;
  record::ChangeSource source = record::ChangeSource::Assistant;
  std::optional<std::uint32_t> head;  // passed on as the change's slot_idx
  static const record::Shape& record_shape();
};

struct SetSettingsArgs {
  record::AtMost<ProposedChange, kMaxToolArgList> changes;
  static const record::Shape& record_shape();
};

struct SetObjectSettingsArgs {
  std::string object_id;
  record::AtMost<ProposedChange, kMaxToolArgList> changes;
  static const record::Shape& record_shape();
};

// The view shown with a question. Reading never fails: anything but one of the five view
// names (another text, a number, null, ...) is no view, and the question is still asked.
struct AskView {
  std::optional<std::string> name;  // "top", "iso", "front", "right" or "bottom"

  static constexpr std::string_view record_untagged_name = "AskView";
  static bool record_from_value(const record::Value& v, AskView& out);
  static record::Value record_to_value(const AskView& in);
};

struct AskUserArgs {
  std::string question;
  record::AtMost<std::string, kMaxToolArgList> options;
  std::optional<std::string> why;
  AskView view;
  std::optional<record::Value> mark;
  std::optional<std::string> topic;
  static const record::Shape& record_shape();
};

struct ShowVariantsArgs {
  std::string group;
  std::optional<std::string> supports_note;
  static const record::Shape& record_shape();
};

struct AddedFeature {
  std::string what;
  std::string why;
  static const record::Shape& record_shape();
};

struct FinishArgs {
  std::string summary;
  record::AtMost<AddedFeature, kMaxToolArgList> added;
  std::optional<std::string> supports_note;
  static const record::Shape& record_shape();
};

// ---- window answers ----

struct ImportedObject {
  std::string part_id;
  std::string object_id;
  std::optional<std::string> mesh_path;
  static const record::Shape& record_shape();
};

struct FailedPart {
  std::string part_id;
  std::string error;
  static const record::Shape& record_shape();
};

// window.import_parts
struct Imported {
  record::AtMost<ImportedObject, kMaxWindowAnswerList> objects;
  record::AtMost<FailedPart, kMaxWindowAnswerList> failed;
  static const record::Shape& record_shape();
};

struct PlacedObject {
  std::string object_id;
  std::string name;
  record::Value size_mm;  // as the window gives it; null when left out
  static const record::Shape& record_shape();
};

// window.place
struct Placed {
  record::AtMost<PlacedObject, kMaxWindowAnswerList> objects;
  bool fits = false;
  static const record::Shape& record_shape();
};

struct StepIssue {
  std::string id;
  static const record::Shape& record_shape();
};

// window.build_part
struct BuildAnswer {
  std::string part_ref;
  record::AtMost<std::string, kMaxWindowAnswerList> object_ids;
  record::AtMost<StepIssue, kMaxWindowAnswerList> rejected_steps;
  record::AtMost<StepIssue, kMaxWindowAnswerList> failed_steps;
  static const record::Shape& record_shape();
};

struct MeasuredObject {
  std::string object_id;
  std::uint64_t bodies = 0;
  record::AtMost<std::string, kMaxWindowAnswerList> skipped_op_ids;
  static const record::Shape& record_shape();
};

// window.measure_part
struct Measured {
  std::string part_ref;
  std::array<double, 3> size_mm{};
  bool manifold = false;
  double max_overhang_deg = 0;
  std::optional<bool> fits_bed;  // none counts as fitting
  record::AtMost<MeasuredObject, kMaxWindowAnswerList> per_part;
  static const record::Shape& record_shape();
};

struct WindowRejected {
  std::string key;
  std::string why;
  static const record::Shape& record_shape();
};

// window.apply_project_settings and window.apply_object_settings
struct WindowAnswer {
  record::AtMost<std::string, kMaxWindowAnswerList> applied;
  record::AtMost<WindowRejected, kMaxWindowAnswerList> rejected;
  static const record::Shape& record_shape();
};

struct Dimension {
  std::string name;
  double value = 0;
  double tolerance_mm = 0;
  static const record::Shape& record_shape();
};

// The `spec` of a build_part call, written by the model.
struct Spec {
  record::AtMost<Dimension, kMaxToolArgList> dimensions;
  std::optional<std::uint64_t> parts;  // none means one object
  static const record::Shape& record_shape();
};

}  // namespace requests
