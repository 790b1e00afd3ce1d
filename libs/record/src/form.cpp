/*
 * Encodes text byte by byte for URL-encoded forms and joins an encoded key and value with "=".
 */
#include "record/form.hpp"

namespace record {

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // A plain char may be negative; unsigned keeps both table indexes within 0 to 15, so 0xC3
    // becomes "%C3".
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_pair(std::string_view key, std::string_view value) {
  return form_urlencode(key) + "=" + form_urlencode(value);
}

}  // namespace record
