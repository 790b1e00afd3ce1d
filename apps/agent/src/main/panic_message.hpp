#pragma once
// The one-line text of a panic for its error report: "panic: <payload>[ at <location>]". A
// payload that is not text shows as "<non-string payload>".
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace startup {

// `payload`: the panic's text, none when it carried something else.
std::string panic_message(std::optional<std::string_view> payload,
                          std::optional<std::string_view> location);

// The payload of a failure as the panic hook sees it (its what(), or no text).
std::string panic_message(const std::exception_ptr& failure,
                          std::optional<std::string_view> location);

}  // namespace startup
