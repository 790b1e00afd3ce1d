#pragma once
// The text a peer puts in the body of a refusal: printers and the cloud both answer
// {"error": "<text>"}.
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The `error` member of a body that is a JSON object with a text there; else none.
std::optional<std::string> json_error_field(std::string_view body);

}  // namespace http
