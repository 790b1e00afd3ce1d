#include "base/panic.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "base/error.hpp"
#include "base/log.hpp"

namespace base::panic {
namespace {

std::atomic<Hook> g_hook{nullptr};
std::terminate_handler g_previous_terminate = nullptr;
std::source_location g_terminate_where;

// Compilers record the path they were given ("../../apps/agent/x.cpp" from a build folder, or an
// absolute one); reports name the file from the tree's root.
std::string_view tree_relative(std::string_view file) {
  // Sources compiled in batches are named through their batch file's folder:
  // "libs/base/x_unity/../../../../../libs/base/src/a.cpp".
  if (std::size_t up = file.rfind("../"); up != std::string_view::npos) file.remove_prefix(up + 3);
  for (std::string_view root : {"apps/", "libs/", "tests/", "tools/", "bench/"}) {
    std::size_t at = file.find(root);
    while (at != std::string_view::npos) {
      if (at == 0 || file[at - 1] == '/') return file.substr(at);
      at = file.find(root, at + 1);
    }
  }
  return file;
}

[[noreturn]] void on_terminate() {
  if (auto failure = std::current_exception()) {
    report(failure, g_terminate_where);
  } else {
    report("std::terminate called", g_terminate_where);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// The failures reported last, kept so that one failure seen at two boundaries (the job that
// threw it and the handler that awaited the job) makes one report.
bool first_report_of(const std::exception_ptr& failure) {
  static std::mutex mutex;
  static std::array<std::exception_ptr, 16> recent;
  static std::size_t next = 0;
  std::lock_guard lock(mutex);
  if (std::find(recent.begin(), recent.end(), failure) != recent.end()) return false;
  recent[next++ % recent.size()] = failure;
  return true;
}

}  // namespace

void set_hook(Hook hook) { g_hook.store(hook, std::memory_order_release); }

std::string panic_message(std::string_view payload, const std::source_location& where) {
  std::string out = "panic: ";
  out += payload;
  out += " at ";
  out += tree_relative(where.file_name());
  out += ':';
  out += std::to_string(where.line());
  out += ':';
  out += std::to_string(where.column());
  return out;
}

std::string payload_of(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "<non-string payload>";
}

void report(std::string_view payload, const std::source_location& where) {
  try {
    std::string message = panic_message(payload, where);
    log::error("agent panicked", {{"panic", message}});
    if (Hook hook = g_hook.load(std::memory_order_acquire)) hook(message);
  } catch (...) {
    // A report must never add a failure of its own.
  }
}

void report(const std::exception_ptr& failure, const std::source_location& where) {
  try {
    if (failure && !first_report_of(failure)) return;
  } catch (...) {
    // Without the record of earlier reports this one is made anyway.
  }
  report(payload_of(failure), where);
}

void task_failed(std::string_view task, const std::exception_ptr& failure,
                 const std::source_location& where) {
  if (!failure) return;
  if (!is_agent_error(failure)) {
    report(failure, where);
    return;
  }
  if (task.empty()) return;
  try {
    log::error("task failed", {{"task", task}, {"error", chain_text(failure)}});
  } catch (...) {
  }
}

bool is_agent_error(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const Error&) {
    return true;
  } catch (const CodedError&) {
    return true;
  } catch (...) {
  }
  return false;
}

void install_terminate_handler(const std::source_location& where) {
  g_terminate_where = where;
  std::terminate_handler previous = std::set_terminate(&on_terminate);
  if (previous != &on_terminate) g_previous_terminate = previous;
}

}  // namespace base::panic
