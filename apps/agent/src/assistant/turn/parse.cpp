/*
 * Turns a tool call, given as a name and an argument text, into a typed ToolCall or an error
 * sentence. parse_tool_call checks the name and the JSON, then read_call picks the variant by name
 * and applies the limits of that tool, with read_args doing the typed reading. Tools that carry
 * raw JSON get it passed on without a look at its fields. tool_name and closes_turn work on the
 * finished call, and step_detail derives a small JSON detail from it and the part names.
 */
#include "assistant/turn/parse.hpp"

#include <fmt/format.h>

#include "assistant/turn/text.hpp"
#include "base/utf8.hpp"
#include "record/json.hpp"
#include "record/record.hpp"

namespace assistant::turn {

namespace {

using json = nlohmann::json;
using Rejection = std::unexpected<std::string>;

std::string unknown_tool(std::string_view name) {
  std::string list;
  for (auto n : kToolNames) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return fmt::format("unknown tool \"{}\"; available tools: {}", name, list);
}

// Reads the argument record with the path of the failing place. The value tree keeps the last of
// two equal keys, so the text is read once more to refuse a field given twice.
template <class T>
std::expected<T, std::string> read_args(std::string_view tool, const json& value,
                                        std::string_view text) {
  // This read comes first because its error carries the path of the failing place. An empty path
  // or "." stands for the whole record and is left out of the message.
  auto read = record::from_value_tracked<T>(value);
  if (!read) {
    const auto& e = read.error();
    if (e.path.empty() || e.path == ".") {
      return Rejection(fmt::format("invalid arguments for {}: {}", tool, e.text()));
    }
    return Rejection(fmt::format("invalid arguments for {}: {}: {}", tool, e.path, e.text()));
  }
  if (!base::trim_white_space(text).empty()) {
    // The second read serves for its error; the result returned is that of the first.
    if (auto again = record::from_text<T>(text); !again) {
      return Rejection(fmt::format("invalid arguments for {}: {}", tool, again.error().text()));
    }
  }
  return std::move(*read);
}

// The name must be one of kToolNames: the chain ends in finish without a test, so a listed tool
// with no branch here would be read as finish.
std::expected<ToolCall, std::string> read_call(std::string_view name, json value,
                                               std::string_view text) {
  // The arguments of these two are dropped, though they had to be valid JSON to get here.
  if (name == "scene_state") return tool::SceneState{};
  if (name == "slice") return tool::Slice{};
  if (name == "select_presets") return tool::SelectPresets{std::move(value)};
  if (name == "pattern_recipe") return tool::PatternRecipe{std::move(value)};
  if (name == "build_part") return tool::BuildPart{std::move(value)};
  if (name == "read_part") return tool::ReadPart{std::move(value)};
  if (name == "measure_part") return tool::MeasurePart{std::move(value)};
  if (name == "section_part") return tool::SectionPart{std::move(value)};
  if (name == "view_part") return tool::ViewPart{std::move(value)};
  if (name == "check_interference") return tool::CheckInterference{std::move(value)};
  if (name == "edit_operations") return tool::EditOperations{std::move(value)};
  if (name == "place_parts") {
    auto args = read_args<requests::PlacePartsArgs>(name, value, text);
    if (!args) return Rejection(args.error());
    if (args->parts.empty()) return Rejection("place_parts: parts must not be empty");
    for (const auto& p : args->parts) {
      // One part out of range refuses the whole call, so copies of 0 or kMaxCopies + 1 leave no
      // part of it standing.
      if (p.copies < 1 || p.copies > kMaxCopies) {
        return Rejection(fmt::format("place_parts: copies must be 1..={}, got {} for part {}",
                                     kMaxCopies, p.copies, p.part_id));
      }
    }
    return tool::PlaceParts{std::move(args->parts)};
  }
  if (name == "list_presets") {
    auto args = read_args<requests::ListPresetsArgs>(name, value, text);
    if (!args) return Rejection(args.error());
    return tool::ListPresets{args->kind.kind};
  }
  if (name == "describe_settings") {
    auto args = read_args<requests::DescribeSettingsArgs>(name, value, text);
    if (!args) return Rejection(args.error());
    // An empty list and a blank query count as not given, so a call with keys [] and a query of
    // spaces is refused.
    const bool has_keys = args->keys && !args->keys->empty();
    const bool has_query = args->query && !base::is_blank(*args->query);
    if (!has_keys && !has_query) {
      return Rejection("describe_settings: pass keys or query (at least one, not empty)");
    }
    return tool::DescribeSettings{std::move(*args)};
  }
  if (name == "set_project_settings") {
    auto args = read_args<requests::SetSettingsArgs>(name, value, text);
    if (!args) return Rejection(args.error());
    if (args->changes.empty()) return Rejection("set_project_settings: changes must not be empty");
    return tool::SetProjectSettings{std::move(args->changes)};
  }
  if (name == "set_object_settings") {
    auto args = read_args<requests::SetObjectSettingsArgs>(name, value, text);
    if (!args) return Rejection(args.error());
    if (args->changes.empty()) return Rejection("set_object_settings: changes must not be empty");
    return tool::SetObjectSettings{std::move(args->object_id), std::move(args->changes)};
  }
  if (name == "ask_user") {
    auto args = read_args<requests::AskUserArgs>(name, value, text);
    if (!args) return Rejection(args.error());
    // Just the upper bound is checked; an empty list of options passes.
    if (args->options.size() > kMaxOptions) {
      return Rejection(
          fmt::format("ask_user: at most {} options, got {}", kMaxOptions, args->options.size()));
    }
    return tool::AskUser{std::move(*args)};
  }
  if (name == "show_variants") {
    auto args = read_args<requests::ShowVariantsArgs>(name, value, text);
    if (!args) return Rejection(args.error());
    // The group is trimmed before the empty check, so a group of spaces is refused, while a blank
    // note merely becomes nullopt.
    tool::ShowVariants call{std::string(base::trim_white_space(args->group)), std::nullopt};
    if (call.group.empty()) return Rejection("show_variants: group must not be empty");
    if (args->supports_note && !base::is_blank(*args->supports_note)) {
      call.supports_note = std::string(base::trim_white_space(*args->supports_note));
    }
    return call;
  }
  // finish: the one left.
  auto args = read_args<requests::FinishArgs>(name, value, text);
  if (!args) return Rejection(args.error());
  return tool::Finish{std::move(*args)};
}

}  // namespace

std::string_view tool_name(const ToolCall& call) {
  // The variant order differs from the catalogue's in build_part and pattern_recipe only.
  std::size_t i = call.index();
  // 17 - i swaps the pair: 8 becomes 9 and 9 becomes 8. The numbers depend on both orders, so they
  // must follow a change to kToolNames or to the variant.
  if (i == 8 || i == 9) i = 17 - i;
  return kToolNames[i];
}

bool closes_turn(const ToolCall& call) {
  return std::holds_alternative<tool::AskUser>(call) ||
         std::holds_alternative<tool::ShowVariants>(call) ||
         std::holds_alternative<tool::Finish>(call);
}

std::expected<ToolCall, std::string> parse_tool_call(std::string_view name,
                                                     std::string_view arguments) {
  bool known = false;
  for (auto n : kToolNames) known = known || n == name;
  if (!known) return Rejection(unknown_tool(name));
  // Arguments are not trimmed: only a blank text stands for the empty object.
  const std::string_view text = base::is_blank(arguments) ? std::string_view("{}") : arguments;
  auto value = record::parse(text);
  if (!value) {
    return Rejection(
        fmt::format("arguments of {} are not valid JSON: {}", name, value.error().text()));
  }
  return read_call(name, std::move(*value), text);
}

// Gives names and copies as one string for place_parts, the spec object for build_part, and
// nullopt for the other calls.
std::optional<nlohmann::json> step_detail(const ToolCall& call,
                                          const std::vector<NamedPart>& parts) {
  if (const auto* place = std::get_if<tool::PlaceParts>(&call)) {
    std::string text;
    for (const auto& request : place->parts) {
      for (const auto& part : parts) {
        // Ids without a matching part are skipped, and of two parts with the same id the first is
        // used.
        if (part.part_id != request.part_id) continue;
        if (!text.empty()) text += ", ";
        // A single copy gives the bare name: Clip once and Base three times read "Clip, Base ×3".
        text += request.copies == 1 ? part.name : fmt::format("{} ×{}", part.name, request.copies);
        break;
      }
    }
    if (text.empty()) return std::nullopt;
    return json(text);
  }
  if (const auto* build = std::get_if<tool::BuildPart>(&call)) {
    if (build->args.is_object()) {
      // args is still raw JSON, so its shape is tested before use; without an object under spec
      // there is no detail.
      auto spec = build->args.find("spec");
      if (spec != build->args.end() && spec->is_object()) return *spec;
    }
  }
  return std::nullopt;
}

}  // namespace assistant::turn
