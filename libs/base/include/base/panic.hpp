#pragma once
// Panics: failures of the agent itself (anything but its own error types) that escape a
// request handler, a detached task or a blocking job, std::terminate, and the main thread's exit
// with status 101. Each is logged as an error line and handed to the installed hook, which turns
// it into a client error report. Without a hook only the line is written.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace base::panic {

using Hook = void (*)(const std::string& message);

// Process-wide; set once at start-up by the client error reporting.
void set_hook(Hook hook);

// "panic: " + payload + " at " + file:line:column, the file relative to the source tree.
std::string panic_message(std::string_view payload, const std::source_location& where);

// The payload text of an exception: its what(), or "<non-string payload>".
std::string payload_of(const std::exception_ptr& failure);

// Logs the error line and calls the hook. Never throws.
void report(std::string_view payload, const std::source_location& where);
void report(const std::exception_ptr& failure,
            const std::source_location& where = std::source_location::current());

// Whether a failure is one of the agent's own error types (expected failures, not panics).
bool is_agent_error(const std::exception_ptr& failure);

// Installs a terminate handler that reports the failure being handled (if any), then chains to
// the handler it replaced.
void install_terminate_handler(const std::source_location& where = std::source_location::current());

}  // namespace base::panic
