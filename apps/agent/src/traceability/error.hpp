#pragma once
// A traceability failure: what went wrong, in the words the person reads, and its kind. The RPC
// layer answers each kind with its own code (dispatch/traceability_rpc.hpp).
#include <string>

namespace traceability {

struct TraceabilityError {
  enum class Kind {
    InvalidInput,      // the caller's data or file is not what the method takes
    NotFound,          // the journal has no such passport or API
    NotSignedIn,       // no company account is signed in
    PlanLacksJournal,  // the company's plan has no production journal
    NoJournalRights,   // the account may not use the production journal
    JournalConflict,   // the passport is fixed already, with other data
    Internal,          // anything else
  };

  Kind kind = Kind::Internal;
  std::string text;

  static TraceabilityError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }
  static TraceabilityError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  // The journal's refusal of a passport fixed already; also the agent's own for a run that one
  // of its jobs printed: one job per run, and a new print takes new numbers.
  static TraceabilityError journal_conflict() {
    return {Kind::JournalConflict,
            "Паспорт уже зафиксирован с другими данными. Для новой печати нужны новые номера"};
  }

  bool operator==(const TraceabilityError&) const = default;
};

}  // namespace traceability
