#pragma once
// The events of an assistant turn, as the interface receives them: the reply text as it streams,
// the visible steps, the window's tool requests and the one final event of the turn. Written as
// JSON values (keys in ascending byte order); the assistant hub sends them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace core {

enum class AssistantStepState : std::uint8_t { Running, Done, Failed };

enum class AssistantFailureCode : std::uint8_t {
  NotSignedIn,
  Provider,
  StepLimit,
  Limit,
  MonthlyLimit,
  FeatureRequired,
  RateLimited,
  Unavailable,
  Window,
  Internal,
};

std::string_view to_text(AssistantStepState s);
std::string_view to_text(AssistantFailureCode c);

struct VariantItem {
  std::string part_ref;
  std::string name;
  std::string idea;
  std::optional<double> max_overhang_deg;
  bool operator==(const VariantItem&) const = default;
};

// The quota that stopped a turn; nothing known is an empty object, not no limit.
struct QuotaLimitInfo {
  std::optional<std::string> reset_at;
  std::optional<std::string> plan;
  std::optional<std::string> feature;
  std::optional<std::string> upgrade_url;
  bool operator==(const QuotaLimitInfo&) const = default;
};

struct AddedFeatureInfo {
  std::string what;
  std::string why;
  bool operator==(const AddedFeatureInfo&) const = default;
};

namespace assistant_event {

struct Text {
  std::string delta;
};
struct Step {
  std::string step_id;
  std::string label;
  AssistantStepState state = AssistantStepState::Running;
  // A detail given as JSON null is written as null; no detail leaves the key out.
  std::optional<nlohmann::json> detail;
};
struct ToolRequest {
  std::string call_id;
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};
struct Question {
  std::string question;
  std::vector<std::string> options;
  std::optional<std::string> why;
  std::optional<std::string> view;
  std::optional<nlohmann::json> mark;
  std::string cycle_id;
  std::vector<nlohmann::json> messages;
};
struct Variants {
  std::string group;
  std::optional<std::string> supports_note;
  std::vector<VariantItem> items;
  std::string cycle_id;
  std::vector<nlohmann::json> messages;
};
struct Finished {
  std::string summary;
  std::vector<AddedFeatureInfo> added;
  bool unverified = false;
  std::vector<std::string> unverified_reasons;
  std::vector<nlohmann::json> messages;
};
struct Failed {
  AssistantFailureCode code = AssistantFailureCode::Internal;
  std::string message;
  std::optional<QuotaLimitInfo> limit;
  std::vector<nlohmann::json> messages;
};
struct Cancelled {
  std::vector<nlohmann::json> messages;
};

}  // namespace assistant_event

struct AssistantEvent {
  using Body =
      std::variant<assistant_event::Text, assistant_event::Step, assistant_event::ToolRequest,
                   assistant_event::Question, assistant_event::Variants, assistant_event::Finished,
                   assistant_event::Failed, assistant_event::Cancelled>;
  std::string turn_id;
  Body body;
};

// "text", "step", "tool_request", "question", "variants", "finished", "failed", "cancelled".
std::string_view kind_name(const AssistantEvent& e);

nlohmann::json to_value(const VariantItem& v);
nlohmann::json to_value(const QuotaLimitInfo& v);
nlohmann::json to_value(const AddedFeatureInfo& v);
nlohmann::json to_value(const AssistantEvent& e);

}  // namespace core
