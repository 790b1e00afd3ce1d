#include "assistant/turn/batch.hpp"

#include <fmt/format.h>

#include "assistant/turn/parse.hpp"
#include "assistant/turn/text.hpp"
#include "assistant/turn/turn.hpp"
#include "base/log.hpp"

namespace assistant::turn {

namespace {

const base::log::Logger kLog{"vantrel_revazi_agent::assistant::turn"};

using json = nlohmann::json;

json not_available(std::string_view tool) {
  return json{{"error", fmt::format("tool {} is not available yet", tool)}};
}

// The closing tools: an outcome ends the turn; a result alone goes back to the model.
struct Closing {
  std::optional<TurnOutcome> outcome;
  std::optional<json> result;
};

Closing run_closing(const ToolCall& call) {
  if (const auto* ask = std::get_if<tool::AskUser>(&call)) {
    const auto& a = ask->args;
    return {outcome::Asked{a.question, a.options, a.why, a.view.name, a.mark}, std::nullopt};
  }
  if (const auto* finish = std::get_if<tool::Finish>(&call)) {
    std::vector<core::AddedFeatureInfo> added;
    for (const auto& f : finish->args.added) added.push_back({f.what, f.why});
    return {outcome::Finished{false, finish->args.summary, std::move(added), {}}, std::nullopt};
  }
  return {std::nullopt, not_available(tool_name(call))};
}

}  // namespace

boost::asio::awaitable<std::optional<TurnOutcome>> run_batch(const TurnSettings& settings,
                                                             const std::string& turn_id,
                                                             const BatchInput& input,
                                                             CancelReceiver cancel,
                                                             guard::StepReporter& reporter,
                                                             Conversation& conversation,
                                                             TurnLedger& ledger) {
  (void)settings;
  (void)ledger;
  std::optional<TurnOutcome> ended;
  std::vector<Picture> pictures;
  for (const auto& call : *input.calls) {
    if (cancel.cancelled()) {
      ended = outcome::Cancelled{};
      break;
    }
    auto parsed = parse_tool_call(call.name, call.arguments);
    if (!parsed) {
      if (input.last_call) {
        ended = budget_outcome(input.budget);
        break;
      }
      kLog.debug("assistant: tool call rejected",
                 {{"turn_id", turn_id},
                  {"tool", call.name},
                  {"bytes", call.arguments.size()},
                  {"tail", last_chars(call.arguments, 300)},
                  {"error", parsed.error()}});
      conversation.messages.push_back(
          tool_message(call.id, rejection_record(call.arguments, parsed.error())));
      continue;
    }
    if (closes_turn(*parsed)) {
      Closing closing = run_closing(*parsed);
      if (closing.result) conversation.messages.push_back(tool_message(call.id, *closing.result));
      if (closing.outcome) {
        ended = std::move(closing.outcome);
        break;
      }
      continue;
    }
    if (input.last_call) {
      ended = budget_outcome(input.budget);
      break;
    }
    const std::string name(tool_name(*parsed));
    const std::string step = reporter.begin_step(name, step_detail(*parsed, {}));
    // The tools themselves come with the tool execution; until then each step fails plainly.
    reporter.end_step(step, core::AssistantStepState::Failed, std::nullopt);
    conversation.messages.push_back(tool_message(call.id, not_available(name)));
  }
  if (auto message = pictures_message(pictures)) conversation.messages.push_back(std::move(*message));
  co_return ended;
}

}  // namespace assistant::turn
