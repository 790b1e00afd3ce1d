/*
 * Builds the FailedOutcome values for fixed endings of a turn, none of them with a quota limit,
 * and turns any TurnOutcome into a short reason for tool calls left without a result.
 */
#include "assistant/turn/outcome.hpp"

#include <fmt/format.h>

namespace assistant::turn {

using Code = core::AssistantFailureCode;

TurnOutcome not_signed_in_outcome() {
  return FailedOutcome{Code::NotSignedIn, "not signed in to Vantrel", {}};
}

TurnOutcome budget_outcome(std::uint64_t budget) {
  return FailedOutcome{
      Code::StepLimit, fmt::format("stopped after {} model calls in one turn", budget), {}};
}

TurnOutcome too_big_outcome() {
  return FailedOutcome{
      Code::StepLimit, "stopped: the turn no longer fits into one model request", {}};
}

TurnOutcome too_long_twice_outcome() {
  return FailedOutcome{Code::Provider, "the model reply was too long twice in a row", {}};
}

std::string_view reason_text(const TurnOutcome& outcome) {
  // The numbers are positions in the TurnOutcome variant, so reordering its alternatives would
  // change the texts without a compile error. The default covers Cancelled, at index 4.
  switch (outcome.index()) {
    case 0: return "the turn finished first";
    case 1: return "the turn stopped to ask the person";
    case 2: return "the turn stopped to let the person choose a form";
    case 3: {
      const auto code = std::get<FailedOutcome>(outcome).code;
      if (code == Code::StepLimit) return "the step limit of the turn was reached";
      if (code == Code::Internal) return "internal error";
      return "the turn failed";
    }
    default: return "the turn was stopped";
  }
}

}  // namespace assistant::turn
