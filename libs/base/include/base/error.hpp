#pragma once
// The one general failure type. An Error carries a message and optionally the failure it wraps,
// so a failure travels up as a chain of context texts ("creating /x", then the OS error).
//
//   try { ... } catch (...) { throw base::Error("creating " + path.string(),
//   std::current_exception()); } base::throw_with_context("creating " + path.string());   // the
//   same, inside a catch block
//
// `report` prints the chain the way the process does when it ends with a failure.
#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace base {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string context, std::exception_ptr cause)
      : message_(std::move(context)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The wrapped failure, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// A failure that knows its own RPC error code (the profile errors, for example). The RPC layer
// finds it anywhere in a chain and answers with its code and what() unchanged.
class CodedError : public std::exception {
 public:
  virtual int rpc_code() const noexcept = 0;
};

// Inside a catch block: throws an Error with `context` around the exception being handled.
[[noreturn]] void throw_with_context(std::string context);

// An Error with `context` around a system error made from an errno value.
Error system_error(std::string context, int errno_value = errno);
// The same from a std::error_code.
Error system_error(std::string context, std::error_code code);

// The messages of the chain, outermost first. Non-Error exceptions contribute what().
std::vector<std::string> chain(const std::exception_ptr& failure);
std::vector<std::string> chain(const std::exception& failure);

// The outermost message of a failure ("unknown failure" for a non-std exception).
std::string message_of(const std::exception_ptr& failure);

// "Error: " and the outermost message, then "Caused by:" and one indented line per cause:
//   Error: creating /data/x
//
//   Caused by:
//       Permission denied
std::string report(const std::exception_ptr& failure);

// The chain joined with ": " on one line, for log fields.
std::string chain_text(const std::exception_ptr& failure);
std::string chain_text(const std::exception& failure);

// Finds the first exception of type T in the chain (the failure itself or any cause).
template <class T>
const T* find_in_chain(const std::exception& failure);

namespace detail {
const std::exception* next_in_chain(const std::exception& failure, std::exception_ptr& holder);
}

template <class T>
const T* find_in_chain(const std::exception& failure) {
  const std::exception* current = &failure;
  std::exception_ptr holder;
  while (current != nullptr) {
    if (auto* hit = dynamic_cast<const T*>(current)) return hit;
    current = detail::next_in_chain(*current, holder);
  }
  return nullptr;
}

}  // namespace base
