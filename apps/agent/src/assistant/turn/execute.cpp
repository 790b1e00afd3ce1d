/*
 * Runs a parsed step tool by the position of its type in the call variant and brings every answer
 * to one of two outcomes: a result, ok or failed, or a cancellation. Most tools go through
 * window_step, which makes the window call and translates its answer. The part tools wrap that
 * step and update the turn ledger from the outcome, so a cancelled call records no build,
 * measurement, view or edit. Part views also pass through take_picture, which must accept the
 * picture before the ledger counts the part as looked at.
 */
#include "assistant/turn/execute.hpp"

#include <fmt/format.h>

#include "assistant/turn/ledger.hpp"
#include "assistant/turn/turn.hpp"
#include "record/json.hpp"

namespace assistant::turn::execute {

namespace {

using json = nlohmann::json;
using window::WindowMethod;

// These texts are matched against the start of the window's error messages, so both sides must
// change together. The trailing space counts: "refused before building:" without it is treated as
// a failed build.
constexpr std::string_view kRefusedBeforeBuilding = "refused before building: ";
constexpr std::string_view kUnknownPartRef = "unknown part_ref:";

// The text of a string member, or nothing.
std::optional<std::string> execute_string_arg(const json& args, const char* key) {
  // A member of the wrong type counts as absent: a part_ref of 3 gives nothing, where
  // get<std::string> would throw.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer leads into `args` and is valid only as long as that object is. A member holding JSON
// null gives a non-null pointer, unlike a missing one.
const json* execute_member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The "error" text of a failed result, empty when it has none.
std::string execute_error_text(const ToolOutcome& outcome) {
  const auto* result = std::get_if<ToolResult>(&outcome);
  if (!result) return {};
  if (auto text = execute_string_arg(result->value, "error")) return *text;
  return {};
}

// The colon is part of the match: "unknown part_ref: a" counts, "unknown part_ref a" does not.
bool names_unknown_part(const ToolOutcome& outcome) {
  const std::string text = execute_error_text(outcome);
  return text.size() > 16 && std::string_view(text).starts_with(kUnknownPartRef);
}

boost::asio::awaitable<ToolOutcome> run_build_part(const ToolContext& context, const json& args,
                                                   TurnLedger& ledger) {
  // Set before the repeat check, so even a refused repeat counts as building variants. A variant
  // given as a string does not.
  if (const json* variant = execute_member(args, "variant"); variant && variant->is_object()) {
    ledger.builds_variants = true;
  }
  const auto part_ref = execute_string_arg(args, "part_ref");
  // With no plan there is nothing to compare, and the window is asked each time. A missing spec is
  // compared as null.
  if (const json* plan = execute_member(args, "plan")) {
    const json* spec = execute_member(args, "spec");
    if (ledger::same_build(ledger, part_ref, *plan, spec ? *spec : json(nullptr))) {
      co_return ToolResult{
          json{{"error", "same plan as the last build"},
               {"note",
                "nothing was built; change the plan or the spec, or measure and view the part "
                "you have"}},
          false, std::nullopt};
    }
  }
  // Runs before the window is asked, so what it changes in the ledger stays changed even if the
  // build is then refused or cancelled.
  ledger::prepare_build(ledger);
  ToolOutcome outcome = co_await window_step(context, WindowMethod::BuildPart, args);
  if (const auto* result = std::get_if<ToolResult>(&outcome)) {
    if (result->ok) {
      // Both the request and the answer are recorded, since a later call is compared by plan and
      // spec, which are in the request.
      ledger::record_build_answer(ledger, args, result->value);
    } else {
      std::string text = execute_error_text(outcome);
      // The window refused the plan before touching the part: what was built stays as it was.
      const bool refused_early =
          text.size() > 24 && std::string_view(text).starts_with(kRefusedBeforeBuilding);
      // `part_ref` may be empty here, as the call need not name a part.
      if (!refused_early) ledger::record_build_failure(ledger, part_ref, std::move(text));
    }
  }
  co_return outcome;
}

boost::asio::awaitable<ToolOutcome> run_measure_part(const ToolContext& context, const json& args,
                                                     TurnLedger& ledger) {
  const std::string part_ref = execute_string_arg(args, "part_ref").value_or("");
  ToolOutcome outcome = co_await window_step(context, WindowMethod::MeasurePart, args);
  if (const auto* result = std::get_if<ToolResult>(&outcome)) {
    if (result->ok) ledger::record_measurement(ledger, result->value);
    // The window does not know this part, so the ledger drops its entry too.
    if (names_unknown_part(outcome)) ledger::forget_part(ledger, part_ref);
  }
  co_return outcome;
}

boost::asio::awaitable<ToolOutcome> run_edit_operations(const ToolContext& context,
                                                        const json& args, TurnLedger& ledger) {
  const std::string object_id = execute_string_arg(args, "object_id").value_or("");
  ToolOutcome outcome = co_await window_step(context, WindowMethod::EditOperations, args);
  // Only an ok answer reports the edit; after a failure or a cancellation the ledger keeps what it
  // knew, including measurements.
  if (const auto* result = std::get_if<ToolResult>(&outcome); result && result->ok) {
    ledger::object_edited(ledger, object_id);
  }
  co_return outcome;
}

}  // namespace

ToolOutcome error_result(std::string text) {
  return ToolResult{json{{"error", std::move(text)}}, false, std::nullopt};
}

ToolOutcome ok_result(nlohmann::json value) {
  return ToolResult{std::move(value), true, std::nullopt};
}

bool is_cancelled(const ToolOutcome& outcome) {
  return std::holds_alternative<ToolCancelled>(outcome);
}

boost::asio::awaitable<ToolOutcome> window_step(const ToolContext& context, WindowMethod method,
                                                nlohmann::json params) {
  // The hub pointer is dereferenced unchecked, so the turn's settings must hold a hub.
  auto answer =
      co_await window::call_window(*context.settings.hub, context.settings.window_timeouts,
                                   context.cancel, context.turn_id, method, std::move(params));
  // Cancelled is the one kind that leaves the switch, to reach the return below it.
  switch (answer.kind) {
    case window::WindowCallResult::Kind::Answered: co_return ok_result(std::move(answer.value));
    case window::WindowCallResult::Kind::Failed: co_return error_result(std::move(answer.error));
    case window::WindowCallResult::Kind::Cancelled: break;
  }
  co_return ToolCancelled{};
}

ToolOutcome take_picture(ToolOutcome outcome, std::string caption) {
  auto* result = std::get_if<ToolResult>(&outcome);
  // Failures and cancellations pass through untouched, so the window's own error text survives;
  // view_part relies on this to spot an unknown part.
  if (!result || !result->ok) return outcome;
  if (!result->value.is_object()) {
    return error_result("the window answered without a usable picture");
  }
  auto it = result->value.find("png_base64");
  if (it == result->value.end() || !it->is_string()) {
    return error_result("the window answered without a usable picture");
  }
  // The text is moved out before the erase, which destroys the member. The other members remain
  // the tool's value: {"png_base64": "QQ==", "side": 1} becomes {"side": 1}.
  std::string data = std::move(it->get_ref<std::string&>());
  result->value.erase(it);
  // The limit applies to the base64 text: 4194304 characters, about 3 MiB once decoded, still pass
  // and one more fails. A failure replaces the whole result, other members included.
  if (data.empty() || data.size() > kMaxPictureBytes) {
    return error_result("the window answered without a usable picture");
  }
  // The part and build are unknown here; view_part fills them in.
  result->picture = ToolPicture{std::move(data), std::move(caption), {}, 0};
  return outcome;
}

boost::asio::awaitable<ToolOutcome> view_part(const ToolContext& context, WindowMethod method,
                                              const nlohmann::json& args, std::string caption,
                                              TurnLedger& ledger) {
  const std::string part_ref = execute_string_arg(args, "part_ref").value_or("");
  ToolOutcome answered = co_await window_step(context, method, args);
  ToolOutcome outcome = take_picture(std::move(answered), std::move(caption));
  if (auto* result = std::get_if<ToolResult>(&outcome)) {
    // The part is marked only once a usable picture exists. If the ledger gives no build for it,
    // the picture keeps build 0.
    if (result->ok && result->picture) {
      result->picture->part_ref = part_ref;
      if (auto build = ledger::mark_looked(ledger, part_ref)) result->picture->build = *build;
    }
    if (names_unknown_part(outcome)) ledger::forget_part(ledger, part_ref);
  }
  co_return outcome;
}

boost::asio::awaitable<ToolOutcome> run_tool(const ToolCall& call, const ToolContext& context,
                                             TurnLedger& ledger) {
  ToolOutcome out = ToolCancelled{};
  // The case numbers follow the order of the alternatives in ToolCall. Reordering them means
  // renumbering here, or std::get throws std::bad_variant_access.
  switch (call.index()) {
    case 0:
      out = co_await run_place_parts(std::get<tool::PlaceParts>(call), context, ledger);
      break;
    case 1: out = co_await window_step(context, WindowMethod::SceneState, json::object()); break;
    case 2: out = co_await run_list_presets(std::get<tool::ListPresets>(call), context); break;
    case 3:
      out = co_await run_describe_settings(std::get<tool::DescribeSettings>(call), context);
      break;
    case 4:
      out = co_await run_set_project_settings(std::get<tool::SetProjectSettings>(call), context);
      break;
    case 5:
      out = co_await run_set_object_settings(std::get<tool::SetObjectSettings>(call), context);
      break;
    case 6:
      out = co_await window_step(context, WindowMethod::SelectPresets,
                                 std::get<tool::SelectPresets>(call).args);
      break;
    case 7:
      // The window slices the project as it stands: whatever the call carried is not passed on.
      out = co_await window_step(context, WindowMethod::Slice, json::object());
      break;
    case 8:
      out = co_await run_build_part(context, std::get<tool::BuildPart>(call).args, ledger);
      break;
    case 9:
      out = co_await window_step(context, WindowMethod::PatternRecipe,
                                 std::get<tool::PatternRecipe>(call).args);
      break;
    case 10:
      out = co_await window_step(context, WindowMethod::ReadPart,
                                 std::get<tool::ReadPart>(call).args);
      break;
    case 11:
      out = co_await run_measure_part(context, std::get<tool::MeasurePart>(call).args, ledger);
      break;
    case 12: {
      // A reference into `call`, used across the wait, so the caller must keep the call alive
      // until the tool is done.
      const json& args = std::get<tool::SectionPart>(call).args;
      const json* height = execute_member(args, "height_mm");
      // The height is written as JSON, so a missing one reads "null" and a number appears as sent,
      // such as 2.5.
      std::string caption = fmt::format("section_part part_ref={} height_mm={}",
                                        execute_string_arg(args, "part_ref").value_or(""),
                                        record::to_compact(height ? *height : json(nullptr)));
      out =
          co_await view_part(context, WindowMethod::SectionPart, args, std::move(caption), ledger);
      break;
    }
    case 13: {
      const json& args = std::get<tool::ViewPart>(call).args;
      // The "iso" fallback affects only the caption; the window receives the arguments unchanged.
      std::string caption = fmt::format("view_part part_ref={} view={}",
                                        execute_string_arg(args, "part_ref").value_or(""),
                                        execute_string_arg(args, "view").value_or("iso"));
      out = co_await view_part(context, WindowMethod::ViewPart, args, std::move(caption), ledger);
      break;
    }
    case 14:
      out = co_await window_step(context, WindowMethod::CheckInterference,
                                 std::get<tool::CheckInterference>(call).args);
      break;
    case 15:
      out =
          co_await run_edit_operations(context, std::get<tool::EditOperations>(call).args, ledger);
      break;
    default:
      out = error_result("ask_user, show_variants and finish end the turn and are not steps");
      break;
  }
  co_return out;
}

}  // namespace assistant::turn::execute
