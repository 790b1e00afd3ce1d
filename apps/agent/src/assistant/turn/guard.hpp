#pragma once
// The progress and the end of a turn: the steps the person sees while it runs, and the one final
// event sent when the turn's guard goes away, whatever ended the turn.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/hub.hpp"
#include "assistant/ledger.hpp"
#include "assistant/turn/conversation.hpp"
#include "assistant/turn/outcome.hpp"

namespace assistant::turn::guard {

class StepReporter {
 public:
  StepReporter(std::string turn_id, hub::AssistantHub& hub)
      : turn_id_(std::move(turn_id)), hub_(hub) {}

  // Opens a step ("s1", "s2", ...) and sends its running event.
  std::string begin_step(std::string label, std::optional<nlohmann::json> detail);
  // Closes an open step; an id that is not open is ignored.
  void end_step(const std::string& step_id, core::AssistantStepState state,
                std::optional<nlohmann::json> detail);
  // Running opens a step with the label; any other state ends the newest open one with it.
  void report_step(const std::string& label, core::AssistantStepState state,
                   std::optional<nlohmann::json> detail);
  // Ends every open step as failed.
  void close_open_steps();

 private:
  struct OpenStep {
    std::string step_id;
    std::string label;
  };
  void send(std::string step_id, std::string label, core::AssistantStepState state,
            std::optional<nlohmann::json> detail);

  std::string turn_id_;
  hub::AssistantHub& hub_;
  std::atomic<std::uint64_t> next_{1};
  std::mutex mutex_;
  std::vector<OpenStep> open_;
};

// Held by the turn task for the whole turn; its destructor ends the turn in the hub and sends the
// final event, also when the task stops early (then as an internal failure).
class TurnGuard {
 public:
  TurnGuard(hub::AssistantHub& hub, std::string turn_id, std::string cycle_id,
            std::vector<nlohmann::json> history);
  ~TurnGuard();
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;

  const std::string& turn_id() const { return turn_id_; }
  const std::string& cycle_id() const { return cycle_id_; }
  Conversation& conversation() { return conversation_; }
  TurnLedger& ledger() { return ledger_; }
  const std::shared_ptr<StepReporter>& reporter() const { return reporter_; }
  void set_outcome(TurnOutcome outcome) { outcome_ = std::move(outcome); }

 private:
  void finish_turn() noexcept;

  hub::AssistantHub& hub_;
  std::string turn_id_;
  std::string cycle_id_;
  Conversation conversation_;
  TurnLedger ledger_;
  std::optional<TurnOutcome> outcome_;
  std::shared_ptr<StepReporter> reporter_;
};

}  // namespace assistant::turn::guard
