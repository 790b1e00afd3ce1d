#pragma once
// How a turn ends, before it becomes the final event.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assistant_event.hpp"

namespace assistant::turn {

struct FailedOutcome {
  core::AssistantFailureCode code = core::AssistantFailureCode::Internal;
  std::string message;
  std::optional<core::QuotaLimitInfo> limit;
  bool operator==(const FailedOutcome&) const = default;
};

namespace outcome {
struct Finished {
  bool unverified = false;
  std::string summary;
  std::vector<core::AddedFeatureInfo> added;
  std::vector<std::string> unverified_reasons;
};
struct Asked {
  std::string question;
  std::vector<std::string> options;
  std::optional<std::string> why;
  std::optional<std::string> view;
  std::optional<nlohmann::json> mark;
};
struct Variants {
  std::string group;
  std::optional<std::string> supports_note;
  std::vector<core::VariantItem> items;
};
struct Cancelled {};
}  // namespace outcome

using TurnOutcome = std::variant<outcome::Finished, outcome::Asked, outcome::Variants,
                                 FailedOutcome, outcome::Cancelled>;

TurnOutcome not_signed_in_outcome();
TurnOutcome budget_outcome(std::uint64_t budget);
TurnOutcome too_big_outcome();
TurnOutcome too_long_twice_outcome();

// What a tool call left without a result is told: "not executed: <reason>".
std::string_view reason_text(const TurnOutcome& outcome);

}  // namespace assistant::turn
