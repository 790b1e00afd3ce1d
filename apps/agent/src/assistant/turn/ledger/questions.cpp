/*
 * Decides whether a question may go to the person, giving a JSON refusal or nothing when it may.
 * The topic test runs before the count, so a repeated topic uses up none of the limit.
 */
#include "assistant/turn/ledger/questions.hpp"

namespace assistant::turn::ledger::questions {

namespace {

std::optional<nlohmann::json> count_question(TurnLedger& ledger, bool marked, std::uint64_t limit) {
  if (!marked && !ledger.build_requested) return std::nullopt;
  if (ledger.questions_asked >= limit) {
    return nlohmann::json{{"error", "question limit"}, {"note", "реши сам и назови в finish"}};
  }
  ++ledger.questions_asked;
  return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> question_check(TurnLedger& ledger, bool marked,
                                             const std::optional<std::string>& topic,
                                             std::uint64_t limit) {
  if (topic && ledger.asked_topics.contains(*topic)) {
    return nlohmann::json{
        {"error", "already asked"},
        {"note", "человек уже ответил в разговоре, возьми его ответ и не спрашивай снова"}};
  }
  if (auto refused = count_question(ledger, marked, limit)) return refused;
  // Kept only once the count has passed, so a topic refused at the limit does not later read as
  // already asked.
  if (topic) ledger.asked_topics.insert(*topic);
  return std::nullopt;
}

}  // namespace assistant::turn::ledger::questions
