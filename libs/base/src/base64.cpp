#include "base/base64.hpp"

#include <algorithm>

#include <sodium.h>

namespace base {

std::optional<std::string> base64_decode(std::string_view text, Base64 variant) {
  const bool url = variant == Base64::UrlNoPadding;
  // libsodium 1.0.18 reads a byte above 0x7F as a sign-extended value, and takes some of them for
  // letters of the alphabet: only the alphabet and its padding reach it.
  const bool alphabet_only = std::all_of(text.begin(), text.end(), [url](char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return url ? (c == '-' || c == '_') : (c == '+' || c == '/' || c == '=');
  });
  if (!alphabet_only) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(
          reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
          nullptr, &length, nullptr,
          url ? sodium_base64_VARIANT_URLSAFE_NO_PADDING : sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace base
