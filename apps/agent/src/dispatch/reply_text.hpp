#pragma once
// One-line texts of failed cloud replies.
#include <string>
#include <string_view>

namespace dispatch {

// http::json_error_field of the body, else its first 200 characters (never cut inside a character).
std::string error_text_from_body(std::string_view body);

}  // namespace dispatch
