/*
 * Keeps track of running turns, their unanswered tool calls and the ledgers of open cycles. A turn
 * goes from begin_turn to end_turn; in between, request_tool registers a sender and broadcasts the
 * request, and deliver_tool_result finds that sender by turn and call id. cancel_turn flags the
 * turn but leaves it registered, so end_turn is still needed to free its ids. The private helpers
 * take no lock themselves and count on the caller holding mutex_, which is not recursive.
 */
#include "assistant/hub.hpp"

#include <vector>

#include "base/log.hpp"

namespace assistant::hub {

namespace {
const base::log::Logger kLog{"vantrel_revazi_agent::assistant::hub"};
}  // namespace

AssistantHub::AssistantHub(base::Broadcast<core::AssistantEvent> events)
    : events_(std::move(events)) {}

void AssistantHub::emit(core::AssistantEvent event) { events_.send(std::move(event)); }

std::optional<CancelReceiver> AssistantHub::begin_turn(const std::string& turn_id,
                                                       const std::string& cycle_id) {
  std::lock_guard lock(mutex_);
  // A cycle id may also not equal the id of a running turn: while turn C runs, no turn can begin
  // for cycle C.
  if (turns_.contains(turn_id) || turns_.contains(cycle_id)) return std::nullopt;
  for (const auto& [id, turn] : turns_) {
    if (turn.cycle_id == cycle_id) return std::nullopt;
  }
  auto [tx, rx] = CancelSender::make();
  turns_.emplace(turn_id, Turn{cycle_id, std::move(tx)});
  return rx;
}

void AssistantHub::drop_tool_calls(const std::string& turn_id) {
  // The senders are dropped outside the map walk; their receivers see the slot closed.
  std::erase_if(tool_calls_, [&](const auto& entry) { return entry.first.first == turn_id; });
}

bool AssistantHub::cancel_turn(const std::string& turn_id) {
  std::lock_guard lock(mutex_);
  auto it = turns_.find(turn_id);
  if (it == turns_.end()) return false;
  it->second.cancel.cancel();
  // Flag and drop happen under one lock, so request_tool cannot slip in a new call between them
  // and finds the turn cancelled afterwards.
  drop_tool_calls(turn_id);
  return true;
}

std::optional<AnswerReceiver> AssistantHub::request_tool(const std::string& turn_id,
                                                         const std::string& call_id,
                                                         const std::string& name,
                                                         nlohmann::json args) {
  std::lock_guard lock(mutex_);
  auto it = turns_.find(turn_id);
  if (it == turns_.end() || it->second.cancel.cancelled()) return std::nullopt;
  auto [tx, rx] = AnswerSender::make();
  // Repeating a call id replaces the earlier sender, so the earlier request can no longer be
  // answered.
  tool_calls_.insert_or_assign({turn_id, call_id}, std::move(tx));
  // Sent under the lock: no answer can arrive before the request has gone out.
  events_.send(core::AssistantEvent{
      turn_id, core::assistant_event::ToolRequest{call_id, name, std::move(args)}});
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

bool AssistantHub::deliver_tool_result(const std::string& turn_id, const std::string& call_id,
                                       ToolAnswer answer) {
  AnswerSender sender;
  {
    std::lock_guard lock(mutex_);
    auto it = tool_calls_.find({turn_id, call_id});
    if (it == tool_calls_.end()) return false;
    // Taken out before sending, so a second answer for the same call finds nothing and returns
    // false. The result is also false when the receiver has gone.
    sender = std::move(it->second);
    tool_calls_.erase(it);
    // Sent under the lock, so a cancel or end that follows cannot see a half-delivered answer.
    return sender.send(std::move(answer));
  }
}

void AssistantHub::forget_tool_call(const std::string& turn_id, const std::string& call_id) {
  std::lock_guard lock(mutex_);
  tool_calls_.erase({turn_id, call_id});
}

TurnLedger AssistantHub::resume_cycle(const std::string& cycle_id) {
  std::lock_guard lock(mutex_);
  for (auto it = open_cycles_.begin(); it != open_cycles_.end(); ++it) {
    if (it->first == cycle_id) {
      // Copied before the erase ends the entry's life. The ring no longer holds the ledger after
      // this, so the cycle stays open only if end_turn is handed one again.
      TurnLedger ledger = it->second;
      open_cycles_.erase(it);
      return ledger;
    }
  }
  return TurnLedger{};
}

void AssistantHub::end_turn(const std::string& turn_id, std::optional<TurnLedger> kept) {
  CancelSender cancel;  // dropped after the lock is released
  {
    std::lock_guard lock(mutex_);
    drop_tool_calls(turn_id);
    auto it = turns_.find(turn_id);
    if (it == turns_.end()) return;
    // A copy, because erasing the turn below destroys the original while the ring update still
    // needs the id.
    const std::string cycle_id = it->second.cycle_id;
    cancel = std::move(it->second.cancel);
    turns_.erase(it);
    if (kept) {
      keep_open_cycle(cycle_id, *kept);
    } else {
      take_open_cycle(cycle_id);
    }
  }
}

void AssistantHub::keep_open_cycle(const std::string& cycle_id, TurnLedger ledger) {
  // Removing an older entry first keeps one entry per cycle and moves a cycle kept again to the
  // newest place.
  take_open_cycle(cycle_id);
  open_cycles_.emplace_back(cycle_id, ledger);
  if (open_cycles_.size() > kMaxOpenCycles) {
    // Logged before the pop, which destroys the id. One entry was added, so one pop restores the
    // limit: a 17th cycle pushes out the oldest.
    kLog.warn("assistant: open cycle forgotten over the limit",
              {{"cycle_id", open_cycles_.front().first}});
    open_cycles_.pop_front();
  }
}

void AssistantHub::take_open_cycle(const std::string& cycle_id) {
  std::erase_if(open_cycles_, [&](const auto& entry) { return entry.first == cycle_id; });
}

std::vector<std::string> AssistantHub::open_cycle_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, ledger] : open_cycles_) out.push_back(id);
  return out;
}

}  // namespace assistant::hub
