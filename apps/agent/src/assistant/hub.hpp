#pragma once
// Where the assistant's turns meet the rest of the agent: the event channel every connection
// forwards, the running turns with their cancel signals, the window requests waiting for an
// answer, and the ring of open cycles whose ledger waits for the person's reply. One lock guards
// the three collections; it is never held across a wait.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "assistant/ledger.hpp"
#include "assistant/signal.hpp"
#include "base/broadcast.hpp"
#include "core/assistant_event.hpp"

namespace assistant::hub {

inline constexpr std::size_t kMaxOpenCycles = 16;

class AssistantHub {
 public:
  // Sends on the agent's assistant event channel (its capacity is 256).
  explicit AssistantHub(base::Broadcast<core::AssistantEvent> events);

  AssistantHub(const AssistantHub&) = delete;
  AssistantHub& operator=(const AssistantHub&) = delete;

  // Dropped when nobody listens.
  void emit(core::AssistantEvent event);
  base::Receiver<core::AssistantEvent> subscribe() const { return events_.subscribe(); }

  // The turn's cancel signal; nothing when the turn id, or the cycle id, is taken by a running
  // turn or the cycle of one.
  std::optional<CancelReceiver> begin_turn(const std::string& turn_id, const std::string& cycle_id);
  // True when the turn runs; its waiting window requests are dropped.
  bool cancel_turn(const std::string& turn_id);
  // Registers the request and broadcasts its tool_request event; nothing for an unknown or
  // cancelled turn.
  std::optional<AnswerReceiver> request_tool(const std::string& turn_id, const std::string& call_id,
                                             const std::string& name, nlohmann::json args);
  // True when a waiting request took the answer.
  bool deliver_tool_result(const std::string& turn_id, const std::string& call_id,
                           ToolAnswer answer);
  void forget_tool_call(const std::string& turn_id, const std::string& call_id);
  // The cycle's kept ledger, taken out of the ring, or a new one.
  TurnLedger resume_cycle(const std::string& cycle_id);
  // Unregisters the turn; a kept ledger keeps its cycle open, none forgets it.
  void end_turn(const std::string& turn_id, std::optional<TurnLedger> kept);

  // For tests: open cycles, oldest first.
  std::vector<std::string> open_cycle_ids() const;

 private:
  struct Turn {
    std::string cycle_id;
    CancelSender cancel;
  };
  void keep_open_cycle(const std::string& cycle_id, TurnLedger ledger);
  void take_open_cycle(const std::string& cycle_id);
  void drop_tool_calls(const std::string& turn_id);

  base::Broadcast<core::AssistantEvent> events_;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, TurnLedger>> open_cycles_;
  std::unordered_map<std::string, Turn> turns_;
  std::map<std::pair<std::string, std::string>, AnswerSender> tool_calls_;
};

}  // namespace assistant::hub
