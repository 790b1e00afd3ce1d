#pragma once
// The agent.errors.* methods: the user's choice about client error reports and the size of the
// error outbox queue.
#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace client_errors::reporter {
class ErrorReporter;
}

namespace dispatch::cloud::errors {

// The family's table: agent.errors.status, set_enabled and mark_notice_shown; any other
// "agent.errors." name is method-not-found.
const MethodTable& table();

// The process-wide reporter, or null before start-up installed one.
client_errors::reporter::ErrorReporter* installed_reporter();

// The methods with a given reporter (the rows hand them the installed one). Preference changes
// are saved through the store, which serialises saves.
server::DispatchResult status(const Call& call, client_errors::reporter::ErrorReporter* reporter);
server::DispatchResult set_enabled(const Call& call,
                                   client_errors::reporter::ErrorReporter* reporter);
server::DispatchResult mark_notice_shown(const Call& call,
                                         client_errors::reporter::ErrorReporter* reporter);

}  // namespace dispatch::cloud::errors
