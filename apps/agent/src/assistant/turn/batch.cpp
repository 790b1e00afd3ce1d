/*
 * Works through the tool calls of one model reply one at a time and appends each call's answer to
 * the conversation. A call that cannot be parsed is answered with its error, a closing call may
 * end the turn, and other calls run as tools between a begin and an end step report. The first
 * outcome stops the loop, which leaves the later calls without a tool message;
 * messages_for_interface fills such gaps.
 */
#include "assistant/turn/batch.hpp"

#include "assistant/turn/closing.hpp"
#include "assistant/turn/guard.hpp"
#include "assistant/turn/parse.hpp"
#include "assistant/turn/text.hpp"
#include "base/log.hpp"

namespace assistant::turn {

namespace {

const base::log::Logger kBatchLog{"vantrel_revazi_agent::assistant::turn"};

// Call this only when closes_turn holds: whatever is neither ask_user nor show_variants is taken
// as finish, and std::get throws on another type.
ClosingResult run_closing(ToolCall call, const BatchInput& input, TurnLedger& ledger) {
  if (auto* ask = std::get_if<tool::AskUser>(&call)) {
    return ask_user_tool(ledger, std::move(ask->args), input.marked_questions);
  }
  if (auto* show = std::get_if<tool::ShowVariants>(&call)) {
    return show_variants_tool(ledger, show->group, std::move(show->supports_note));
  }
  return finish_tool(ledger, std::move(std::get<tool::Finish>(call).args), input.last_call);
}

std::vector<NamedPart> named_parts(const std::vector<execute::MessagePart>& parts) {
  std::vector<NamedPart> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back({p.part_id, p.name});
  return out;
}

}  // namespace

boost::asio::awaitable<std::optional<TurnOutcome>> run_batch(const execute::ToolContext& context,
                                                             const BatchInput& input,
                                                             Conversation& conversation,
                                                             TurnLedger& ledger) {
  std::optional<TurnOutcome> ended;
  std::vector<Picture> pictures;
  for (const auto& call : *input.calls) {
    if (context.cancel.cancelled()) {
      ended = outcome::Cancelled{};
      break;
    }
    auto parsed = parse_tool_call(call.name, call.arguments);
    if (!parsed) {
      // No further model call could correct the arguments, so the turn ends on its budget instead
      // of answering with a rejection.
      if (input.last_call) {
        ended = budget_outcome(input.budget);
        break;
      }
      kBatchLog.debug("assistant: tool call rejected", {{"turn_id", context.turn_id},
                                                        {"tool", call.name},
                                                        {"bytes", call.arguments.size()},
                                                        {"tail", last_chars(call.arguments, 300)},
                                                        {"error", parsed.error()}});
      conversation.messages.push_back(
          tool_message(call.id, rejection_record(call.arguments, parsed.error())));
      continue;
    }
    if (closes_turn(*parsed)) {
      ClosingResult closing = run_closing(std::move(*parsed), input, ledger);
      // The result is stored before the outcome is looked at, so a closing call that ends the turn
      // still has its answer in the conversation.
      if (closing.result) conversation.messages.push_back(tool_message(call.id, *closing.result));
      if (closing.outcome) {
        ended = std::move(closing.outcome);
        break;
      }
      // A refused closing call does not stop the batch; the calls after it still run.
      continue;
    }
    // Closing calls are handled above, so they still work on the last model call, while other
    // tools no longer start.
    if (input.last_call) {
      ended = budget_outcome(input.budget);
      break;
    }
    const std::string step = context.reporter.begin_step(
        std::string(tool_name(*parsed)), step_detail(*parsed, named_parts(context.parts)));
    execute::ToolOutcome outcome = co_await execute::run_tool(*parsed, context, ledger);
    auto* result = std::get_if<execute::ToolResult>(&outcome);
    context.reporter.end_step(
        step,
        result && result->ok ? core::AssistantStepState::Done : core::AssistantStepState::Failed,
        std::nullopt);
    // An outcome without a ToolResult counts as a cancel. Its step was already ended as Failed,
    // and the call gets no tool message here.
    if (!result) {
      ended = outcome::Cancelled{};
      break;
    }
    conversation.messages.push_back(tool_message(call.id, result->value));
    if (result->picture) {
      auto& p = *result->picture;
      pictures.push_back(
          {std::move(p.png_base64), std::move(p.caption), std::move(p.part_ref), p.build});
    }
  }
  // Pictures wait until after the loop so that their user message does not split the tool messages
  // of one reply. This also runs when the turn has ended, so pictures already taken are kept.
  add_pictures_message(conversation, pictures, ledger.pending_pictures);
  co_return ended;
}

}  // namespace assistant::turn
