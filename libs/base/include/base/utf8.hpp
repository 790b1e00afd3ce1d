#pragma once
// UTF-8 helpers shared by the logger and the text writers.
#include <string>
#include <string_view>

namespace base {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends `text` as a JSON string (quotes, standard escapes, other control characters as
// \u00XX); invalid UTF-8 becomes U+FFFD, so the output is always valid.
void append_json_string(std::string& out, std::string_view text);

}  // namespace base
