#pragma once
// The agent.errors.* methods: the user's choice about client error reports and the size of the
// error outbox queue.
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace prefs {
class PrefsStore;
}
namespace client_errors::reporter {
class ErrorReporter;
}

namespace dispatch::cloud::errors {

// The agent.errors.* rows of the method registry.
std::span<const MethodInfo> methods();

// The process-wide reporter, or null before start-up installed one.
client_errors::reporter::ErrorReporter* installed_reporter();

// agent.errors.status, set_enabled and mark_notice_shown; any other name is method-not-found.
// Preference changes are saved through the store, which serialises saves.
server::DispatchResult handle_errors_method(const std::string& method, nlohmann::json params,
                                            prefs::PrefsStore& prefs,
                                            client_errors::reporter::ErrorReporter* reporter);

}  // namespace dispatch::cloud::errors
