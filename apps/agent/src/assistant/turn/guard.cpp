/*
 * Steps go out through a StepReporter, which keeps the open ones in a list under a mutex and emits
 * each change to the hub once the lock is released. TurnGuard takes up the cycle's ledger from the
 * hub when it is built and settles the turn in its destructor. There it closes the steps still
 * open, ends the turn in the hub and turns the stored outcome into the last event. The code that
 * runs the turn has to call set_outcome before the guard goes away, otherwise the turn ends as an
 * internal failure.
 */
#include "assistant/turn/guard.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace assistant::turn::guard {

namespace {
const base::log::Logger kGuardLog{"vantrel_revazi_agent::assistant::turn"};

// Inherits the call operators of several lambdas, so std::visit can pick the one that takes the
// alternative held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

void StepReporter::send(std::string step_id, std::string label, core::AssistantStepState state,
                        std::optional<nlohmann::json> detail) {
  hub_.emit(core::AssistantEvent{
      turn_id_,
      core::assistant_event::Step{std::move(step_id), std::move(label), state, std::move(detail)}});
}

std::string StepReporter::begin_step(std::string label, std::optional<nlohmann::json> detail) {
  // fetch_add returns the value before the increment, so the first step is s1 and parallel calls
  // get different ids.
  std::string id = fmt::format("s{}", next_.fetch_add(1));
  {
    std::lock_guard lock(mutex_);
    // The list keeps its own copy of the label: report_step searches by it and end_step sends it
    // again.
    open_.push_back({id, label});
  }
  send(id, std::move(label), core::AssistantStepState::Running, std::move(detail));
  return id;
}

void StepReporter::end_step(const std::string& step_id, core::AssistantStepState state,
                            std::optional<nlohmann::json> detail) {
  std::string label;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(open_.begin(), open_.end(),
                           [&](const OpenStep& s) { return s.step_id == step_id; });
    // Whoever removes the entry sends the end event, so a step that two callers try to end is
    // reported as ended once.
    if (it == open_.end()) return;
    label = std::move(it->label);
    open_.erase(it);
  }
  send(step_id, std::move(label), state, std::move(detail));
}

void StepReporter::report_step(const std::string& label, core::AssistantStepState state,
                               std::optional<nlohmann::json> detail) {
  if (state == core::AssistantStepState::Running) {
    begin_step(label, std::move(detail));
    return;
  }
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // The search runs from the newest step back: with s1 and s3 open under one label, s3 is ended
    // first. The lock is released before end_step takes it again, because std::mutex is not
    // recursive.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (it->label == label) {
        id = it->step_id;
        break;
      }
    }
  }
  if (!id.empty()) end_step(id, state, std::move(detail));
}

void StepReporter::close_open_steps() {
  std::vector<OpenStep> taken;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole list in one swap leaves nothing for a late end_step to find, and lets the
    // events go out without the lock.
    taken.swap(open_);
  }
  for (auto& s : taken) {
    send(std::move(s.step_id), std::move(s.label), core::AssistantStepState::Failed, std::nullopt);
  }
}

// Members are initialised in the order the class declares them, so cycle_id_ is filled when
// resume_cycle reads it; the parameter cycle_id has been moved from by then.
TurnGuard::TurnGuard(hub::AssistantHub& hub, std::string turn_id, std::string cycle_id,
                     std::vector<nlohmann::json> history)
    : hub_(hub),
      turn_id_(std::move(turn_id)),
      cycle_id_(std::move(cycle_id)),
      conversation_(start_conversation(std::move(history))),
      ledger_(hub.resume_cycle(cycle_id_)),
      reporter_(std::make_shared<StepReporter>(turn_id_, hub)) {}

TurnGuard::~TurnGuard() { finish_turn(); }

void TurnGuard::finish_turn() noexcept {
  namespace ev = core::assistant_event;
  try {
    if (!outcome_) {
      kGuardLog.error("assistant turn ended without an outcome", {{"turn_id", turn_id_}});
      outcome_ = FailedOutcome{core::AssistantFailureCode::Internal,
                               "the turn stopped unexpectedly", std::nullopt};
    }
    TurnOutcome outcome = std::move(*outcome_);
    outcome_.reset();
    reporter_->close_open_steps();
    // Has to come before the visit, which moves the texts out of the outcome that reason_text
    // reads.
    auto messages = messages_for_interface(conversation_, reason_text(outcome));
    // Only a question or a set of variants hands the ledger back to the hub, where the constructor
    // of a later guard can resume it by cycle id.
    const bool keep = std::holds_alternative<outcome::Asked>(outcome) ||
                      std::holds_alternative<outcome::Variants>(outcome);
    hub_.end_turn(turn_id_, keep ? std::optional<TurnLedger>(ledger_) : std::nullopt);
    ledger_ = TurnLedger{};
    core::AssistantEvent::Body body = std::visit(
        Overload{
            [&](outcome::Finished& f) -> core::AssistantEvent::Body {
              return ev::Finished{std::move(f.summary), std::move(f.added), f.unverified,
                                  std::move(f.unverified_reasons), std::move(messages)};
            },
            [&](outcome::Asked& a) -> core::AssistantEvent::Body {
              return ev::Question{std::move(a.question), std::move(a.options), std::move(a.why),
                                  std::move(a.view),     std::move(a.mark),    cycle_id_,
                                  std::move(messages)};
            },
            [&](outcome::Variants& v) -> core::AssistantEvent::Body {
              return ev::Variants{std::move(v.group), std::move(v.supports_note),
                                  std::move(v.items), cycle_id_, std::move(messages)};
            },
            [&](FailedOutcome& f) -> core::AssistantEvent::Body {
              return ev::Failed{f.code, std::move(f.message), std::move(f.limit),
                                std::move(messages)};
            },
            [&](outcome::Cancelled&) -> core::AssistantEvent::Body {
              return ev::Cancelled{std::move(messages)};
            },
        },
        outcome);
    // Emitted after end_turn, so the hub has been told of the end before the final event goes out.
    hub_.emit(core::AssistantEvent{turn_id_, std::move(body)});
  } catch (...) {
    // The turn must leave the hub even when the final event cannot be built.
    hub_.end_turn(turn_id_, std::nullopt);
  }
}

}  // namespace assistant::turn::guard
