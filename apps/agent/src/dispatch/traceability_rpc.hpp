/*
 * Turns a traceability error into the RPC error sent to the client, choosing the code by kind and
 * handing the text on.
 */
#pragma once
// How a traceability failure is answered: each kind with its code, the text as it is.
#include <cstdint>

#include "server/rpc_error.hpp"
#include "traceability/error.hpp"

namespace dispatch {

// These three codes sit in JSON-RPC's implementation-defined server range, -32000 to -32099.
inline constexpr std::int32_t kJournalPlanCode = -32060;
inline constexpr std::int32_t kJournalRightsCode = -32061;
inline constexpr std::int32_t kJournalConflictCode = -32062;

inline server::RpcError from_traceability_error(const traceability::TraceabilityError& e) {
  using Kind = traceability::TraceabilityError::Kind;
  using server::RpcError;
  switch (e.kind) {
    case Kind::InvalidInput: return RpcError::invalid_params(e.text);
    case Kind::NotFound: return RpcError::not_found(e.text);
    case Kind::NotSignedIn: return RpcError::not_signed_in(e.text);
    case Kind::PlanLacksJournal: return RpcError::custom(kJournalPlanCode, e.text);
    case Kind::NoJournalRights: return RpcError::custom(kJournalRightsCode, e.text);
    case Kind::JournalConflict: return RpcError::custom(kJournalConflictCode, e.text);
    // Leaves the switch for the shared fallback below; having no default label lets compilers warn
    // when a new kind is unhandled.
    case Kind::Internal: break;
  }
  return RpcError::internal(e.text);
}

}  // namespace dispatch
