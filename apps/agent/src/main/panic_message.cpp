/*
 * Builds the panic line in two steps: the exception overload looks for text in the failure, then
 * the text overload adds the prefix and the optional location.
 */
#include "main/panic_message.hpp"

#include "base/panic.hpp"

namespace startup {

std::string panic_message(std::optional<std::string_view> payload,
                          std::optional<std::string_view> location) {
  std::string out = "panic: ";
  out += payload ? *payload : std::string_view("<non-string payload>");
  if (location) {
    out += " at ";
    out += *location;
  }
  return out;
}

std::string panic_message(const std::exception_ptr& failure,
                          std::optional<std::string_view> location) {
  // A thrown text is a text payload too, whether owned or a literal.
  try {
    // A null failure cannot be rethrown, so it skips the handlers and goes to payload_of.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::string& text) {
    return panic_message(std::optional<std::string_view>(text), location);
  } catch (const char* text) {
    return panic_message(std::optional<std::string_view>(text), location);
  } catch (...) {
  }
  const std::string payload = base::panic::payload_of(failure);
  // The marker is turned back into "no payload", and the text overload then writes it.
  if (payload == "<non-string payload>") return panic_message(std::nullopt, location);
  return panic_message(std::optional<std::string_view>(payload), location);
}

}  // namespace startup
