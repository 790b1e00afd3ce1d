#pragma once
// The panic hook: every panic of the agent (base/panic.hpp) becomes one "agent_error" report
// with the context {"action":"panic"}.
#include <source_location>

namespace client_errors {

void install_panic_hook(const std::source_location& where = std::source_location::current());

}  // namespace client_errors
