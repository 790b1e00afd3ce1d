#pragma once
// How a turn ends, before it becomes the final event.
#include <optional>
#include <string>

#include "core/assistant_event.hpp"

namespace assistant::turn {

struct FailedOutcome {
  core::AssistantFailureCode code = core::AssistantFailureCode::Internal;
  std::string message;
  std::optional<core::QuotaLimitInfo> limit;
  bool operator==(const FailedOutcome&) const = default;
};

}  // namespace assistant::turn
