#pragma once
// The question check of ask_user: a topic is asked once per cycle, and questions that count
// (marked, or asked once building has begun) stay within the model service's limit.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant/ledger.hpp"

namespace assistant::turn::ledger::questions {

// Nothing when the question may be asked (it is then counted and its topic kept); else the
// refusal for the model.
std::optional<nlohmann::json> question_check(TurnLedger& ledger, bool marked,
                                             const std::optional<std::string>& topic,
                                             std::uint64_t limit);

}  // namespace assistant::turn::ledger::questions
