/*
 * Turns each way of closing a turn into a ClosingResult. The ledger is asked first: if it agrees,
 * the outcome is set, and if it refuses, its answer goes back to the model and the outcome stays
 * empty. Finishing differs in that a refusal can still end the turn, with the failures attached.
 */
#include "assistant/turn/closing.hpp"

#include "assistant/turn/ledger.hpp"
#include "assistant/turn/ledger/questions.hpp"
#include "assistant/turn/ledger/variants.hpp"

namespace assistant::turn {

namespace {

using json = nlohmann::json;

std::vector<core::AddedFeatureInfo> added_features(const std::vector<requests::AddedFeature>& in) {
  std::vector<core::AddedFeatureInfo> out;
  out.reserve(in.size());
  for (const auto& f : in) out.push_back({f.what, f.why});
  return out;
}

}  // namespace

// The flag in Finished is false when the check passed and true when the turn ends in spite of a
// refusal. A refusal with neither last_call nor give_up leaves the outcome empty, so the loop goes
// on.
ClosingResult finish_tool(TurnLedger& ledger, requests::FinishArgs args, bool last_call) {
  auto refusal = ledger::finish_check(ledger, args.supports_note);
  if (!refusal) {
    return {outcome::Finished{false, std::move(args.summary), added_features(args.added), {}},
            json{{"status", "done"}}};
  }
  if (last_call || refusal->give_up) {
    return {outcome::Finished{true, std::move(args.summary), added_features(args.added),
                              std::move(refusal->failures)},
            std::move(refusal->answer)};
  }
  return {std::nullopt, std::move(refusal->answer)};
}

ClosingResult final_reply(TurnLedger& ledger, Conversation& conversation, std::string text,
                          bool last_call) {
  auto refusal = ledger::finish_check(ledger, std::nullopt);
  if (!refusal) return {outcome::Finished{false, std::move(text), {}, {}}, std::nullopt};
  // There is no tool call to answer here, so the refusal goes in as a message of its own. It is
  // added even when the turn ends just below.
  conversation.messages.push_back(finish_nudge(refusal->answer));
  if (last_call || refusal->give_up) {
    return {outcome::Finished{true, std::move(text), {}, std::move(refusal->failures)},
            std::nullopt};
  }
  return {};
}

ClosingResult show_variants_tool(TurnLedger& ledger, const std::string& group,
                                 std::optional<std::string> supports_note) {
  // The check reads supports_note before it is moved into the outcome, so the two steps must keep
  // this order.
  auto items = ledger::variants::variants_check(ledger, group, supports_note);
  if (!items) return {std::nullopt, std::move(items.error())};
  return {outcome::Variants{group, std::move(supports_note), std::move(*items)},
          json{{"status", "shown"}}};
}

ClosingResult ask_user_tool(TurnLedger& ledger, requests::AskUserArgs args,
                            std::uint64_t marked_questions) {
  // Only whether a mark is present is passed on, not the mark itself; args stays whole until the
  // question is accepted.
  if (auto refused = ledger::questions::question_check(ledger, args.mark.has_value(), args.topic,
                                                       marked_questions)) {
    return {std::nullopt, std::move(*refused)};
  }
  return {outcome::Asked{std::move(args.question), std::move(args.options), std::move(args.why),
                         std::move(args.view.name), std::move(args.mark)},
          json{{"status", "asked"}}};
}

TurnOutcome too_long_twice() { return too_long_twice_outcome(); }

}  // namespace assistant::turn
