#pragma once
// The agent.traceability. family (download_recording aside, which has an arm of its own): runs
// and serials looked up in the production journal, part names, reservations and preparations,
// and the run's local evidence. Journal failures become the user's messages; file work runs on
// the blocking pool.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::traceability {

// The family's table: agent.traceability.*; any other name of the namespace is MethodNotFound.
const MethodTable& table();

}  // namespace dispatch::cloud::traceability
