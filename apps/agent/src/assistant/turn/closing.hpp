#pragma once
// The ways a turn may end by the model's choice (finish, ask_user, show_variants, or a reply
// without tool calls), each checked against the ledger first. A refused check answers the model
// and the turn goes on; repeated finish refusals, or one on the last allowed model call, end the
// turn with its parts marked unverified.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant/ledger.hpp"
#include "assistant/turn/conversation.hpp"
#include "assistant/turn/outcome.hpp"
#include "requests/assistant_params.hpp"

namespace assistant::turn {

struct ClosingResult {
  // Set when the turn ends.
  std::optional<TurnOutcome> outcome;
  // The call's tool result; none for a final reply.
  std::optional<nlohmann::json> result;
};

ClosingResult finish_tool(TurnLedger& ledger, requests::FinishArgs args, bool last_call);
// A reply without tool calls; a refusal appends its nudge to the conversation.
ClosingResult final_reply(TurnLedger& ledger, Conversation& conversation, std::string text,
                          bool last_call);
ClosingResult show_variants_tool(TurnLedger& ledger, const std::string& group,
                                 std::optional<std::string> supports_note);
ClosingResult ask_user_tool(TurnLedger& ledger, requests::AskUserArgs args,
                            std::uint64_t marked_questions);
TurnOutcome too_long_twice();

}  // namespace assistant::turn
