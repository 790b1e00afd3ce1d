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

// Logs the error line and calls the hook. Never throws. A failure is reported once: the same
// exception object handed in again (a blocking job's failure rethrown to the handler that awaited
// it, say) is left alone.
void report(std::string_view payload, const std::source_location& where);
void report(const std::exception_ptr& failure,
            const std::source_location& where = std::source_location::current());

// Whether a failure is one of the agent's own error types (expected failures, not panics).
bool is_agent_error(const std::exception_ptr& failure);

// A failure escaping a detached task or a blocking job, `where` being the place the task was
// started: a panic unless it is one of the agent's own errors, which is logged as the task's
// failure ("task failed") when `task` names one and otherwise left to whoever awaits the job.
void task_failed(std::string_view task, const std::exception_ptr& failure,
                 const std::source_location& where);

// The completion handler of a detached task (`base::spawn(ex, task(),
// base::panic::detached("x"))`): where Asio's own `detached` drops whatever escapes the task, this
// reports it.
struct DetachedTask {
  std::string_view task;  // static text
  std::source_location where;
  void operator()(std::exception_ptr failure) const {
    if (failure) task_failed(task, failure, where);
  }
  template <class T>
  void operator()(std::exception_ptr failure, T&&) const {
    (*this)(failure);
  }
};
inline DetachedTask detached(std::string_view task,
                             std::source_location where = std::source_location::current()) {
  return DetachedTask{task, where};
}

// Runs one blocking job, reporting a failure that escapes it before passing it on.
template <class F>
decltype(auto) run_job(F& work, const std::source_location& where) {
  try {
    return work();
  } catch (...) {
    task_failed({}, std::current_exception(), where);
    throw;
  }
}

// Installs a terminate handler that reports the failure being handled (if any), then chains to
// the handler it replaced.
void install_terminate_handler(const std::source_location& where = std::source_location::current());

}  // namespace base::panic
