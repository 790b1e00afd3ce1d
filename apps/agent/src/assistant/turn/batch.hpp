#pragma once
// The tool calls of one model reply, run in the order the model sent them.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/turn/conversation.hpp"
#include "assistant/turn/execute.hpp"
#include "assistant/turn/outcome.hpp"

namespace assistant::turn {

struct BatchInput {
  const std::vector<ModelToolCall>* calls = nullptr;
  bool last_call = false;
  std::uint64_t budget = 0;
  std::uint64_t marked_questions = 0;
};

// Nothing when the loop goes on with the next model call.
boost::asio::awaitable<std::optional<TurnOutcome>> run_batch(const execute::ToolContext& context,
                                                             const BatchInput& input,
                                                             Conversation& conversation,
                                                             TurnLedger& ledger);

}  // namespace assistant::turn
