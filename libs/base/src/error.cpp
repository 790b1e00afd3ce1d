/*
 * Wraps a failure in layers of context and turns the layers back into text. Each Error holds its
 * cause as an exception_ptr; chain() follows these from the outermost context down to the root,
 * and the message, report and one-line forms are all built from the list it returns.
 */
#include "base/error.hpp"

namespace base {

// Call it from inside a catch block: elsewhere std::current_exception() is null and the new Error
// gets no cause.
void throw_with_context(std::string context) {
  throw Error(std::move(context), std::current_exception());
}

Error system_error(std::string context, int errno_value) {
  return Error(std::move(context),
               std::make_exception_ptr(std::system_error(errno_value, std::generic_category())));
}

Error system_error(std::string context, std::error_code code) {
  return Error(std::move(context), std::make_exception_ptr(std::system_error(code)));
}

namespace detail {

// Rethrowing is how the type-erased cause becomes a reference that can be examined. The returned
// pointer refers to the exception that holder keeps alive, so use it before holder goes away. A
// cause not derived from std::exception ends the walk.
const std::exception* next_in_chain(const std::exception& failure, std::exception_ptr& holder) {
  auto* error = dynamic_cast<const Error*>(&failure);
  if (error == nullptr || !error->cause()) return nullptr;
  holder = error->cause();
  try {
    std::rethrow_exception(holder);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace detail

namespace {

// std::system_error's what() is "<context>: <message>" or just the message; the OS text alone
// reads best in a chain.
std::string text_of(const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  return e.what();
}

}  // namespace

std::vector<std::string> chain(const std::exception& failure) {
  std::vector<std::string> out;
  const std::exception* current = &failure;
  std::exception_ptr holder;
  while (current != nullptr) {
    out.push_back(text_of(*current));
    current = detail::next_in_chain(*current, holder);
  }
  return out;
}

// A null pointer gives an empty list, which message_of() and report() have to allow for.
std::vector<std::string> chain(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return chain(e);
  } catch (...) {
    return {"unknown failure"};
  }
}

std::string message_of(const std::exception_ptr& failure) {
  auto c = chain(failure);
  return c.empty() ? std::string() : c.front();
}

std::string report(const std::exception_ptr& failure) {
  auto c = chain(failure);
  std::string out = "Error: ";
  if (!c.empty()) out += c.front();
  if (c.size() > 1) {
    out += "\n\nCaused by:";
    // Starts at 1 because the outermost text already stands on the "Error:" line.
    for (std::size_t i = 1; i < c.size(); ++i) {
      out += "\n    ";
      out += c[i];
    }
  }
  return out;
}

namespace {
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ": ";
    out += p;
  }
  return out;
}
}  // namespace

std::string chain_text(const std::exception_ptr& failure) { return join(chain(failure)); }
std::string chain_text(const std::exception& failure) { return join(chain(failure)); }

}  // namespace base
