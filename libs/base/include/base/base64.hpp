#pragma once
// Strict base64 decoding through libsodium: the standard alphabet with its padding, or the URL
// alphabet without padding (JSON Web Tokens). A text with any other byte, or one libsodium
// refuses (a non-canonical last character among them), decodes to nothing.
#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class Base64 { Standard, UrlNoPadding };

std::optional<std::string> base64_decode(std::string_view text, Base64 variant);

}  // namespace base
