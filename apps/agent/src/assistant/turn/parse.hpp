#pragma once
// The tools the model may call, read from its calls: each call becomes a ToolCall or a rejection
// text that goes back to the model as the call's result. No side effects, no logging.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "requests/assistant_params.hpp"

namespace assistant::turn {

// In the order the unknown-tool message lists them.
inline constexpr std::array<std::string_view, 19> kToolNames = {"place_parts",
                                                                "scene_state",
                                                                "list_presets",
                                                                "describe_settings",
                                                                "set_project_settings",
                                                                "set_object_settings",
                                                                "select_presets",
                                                                "slice",
                                                                "pattern_recipe",
                                                                "build_part",
                                                                "read_part",
                                                                "measure_part",
                                                                "section_part",
                                                                "view_part",
                                                                "check_interference",
                                                                "edit_operations",
                                                                "ask_user",
                                                                "show_variants",
                                                                "finish"};

inline constexpr std::uint32_t kMaxCopies = 50;
inline constexpr std::size_t kMaxOptions = 4;

namespace tool {
struct PlaceParts {
  std::vector<requests::PartRequest> parts;
};
struct SceneState {};
struct ListPresets {
  record::PresetKind kind = record::PresetKind::Process;
};
struct DescribeSettings {
  requests::DescribeSettingsArgs args;
};
struct SetProjectSettings {
  std::vector<requests::ProposedChange> changes;
};
struct SetObjectSettings {
  std::string object_id;
  std::vector<requests::ProposedChange> changes;
};
struct Slice {};
// Tools whose arguments the window reads: held as parsed, any JSON type.
struct SelectPresets {
  nlohmann::json args;
};
struct BuildPart {
  nlohmann::json args;
};
struct PatternRecipe {
  nlohmann::json args;
};
struct ReadPart {
  nlohmann::json args;
};
struct MeasurePart {
  nlohmann::json args;
};
struct SectionPart {
  nlohmann::json args;
};
struct ViewPart {
  nlohmann::json args;
};
struct CheckInterference {
  nlohmann::json args;
};
struct EditOperations {
  nlohmann::json args;
};
struct AskUser {
  requests::AskUserArgs args;
};
struct ShowVariants {
  std::string group;                         // trimmed, not empty
  std::optional<std::string> supports_note;  // trimmed; none when blank
};
struct Finish {
  requests::FinishArgs args;
};
}  // namespace tool

using ToolCall =
    std::variant<tool::PlaceParts, tool::SceneState, tool::ListPresets, tool::DescribeSettings,
                 tool::SetProjectSettings, tool::SetObjectSettings, tool::SelectPresets,
                 tool::Slice, tool::BuildPart, tool::PatternRecipe, tool::ReadPart,
                 tool::MeasurePart, tool::SectionPart, tool::ViewPart, tool::CheckInterference,
                 tool::EditOperations, tool::AskUser, tool::ShowVariants, tool::Finish>;

std::string_view tool_name(const ToolCall& call);
// ask_user, show_variants and finish end the turn's loop.
bool closes_turn(const ToolCall& call);

std::expected<ToolCall, std::string> parse_tool_call(std::string_view name,
                                                     std::string_view arguments);

// A part taken in with the person's message, as the step detail names it.
struct NamedPart {
  std::string part_id;
  std::string name;
};
// What a place_parts or build_part step shows beside its label.
std::optional<nlohmann::json> step_detail(const ToolCall& call,
                                          const std::vector<NamedPart>& parts);

}  // namespace assistant::turn
