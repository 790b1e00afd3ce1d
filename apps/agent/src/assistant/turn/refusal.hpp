#pragma once
// A model call that failed for good, as the failure the person sees: quota and plan refusals of
// the AI service with their limit details, everything else a provider failure (logged).
#include <chrono>

#include "assistant/turn/outcome.hpp"
#include "nimbusway/error.hpp"

namespace assistant::turn {

// Longest message the failure carries, in characters.
inline constexpr std::size_t kFailureMessageChars = 300;

// `now` dates the daily limit's reset (the next UTC midnight).
FailedOutcome outcome_for_model_error(const nimbusway::NimbusWayError& error,
                                      std::chrono::system_clock::time_point now);

}  // namespace assistant::turn
