#include "assistant/intake/picture.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace assistant::intake {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool valid_base64(std::string_view data) {
  if (data.empty() || data.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && data[data.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < data.size() - pad; ++i) {
    if (base64_value(data[i]) < 0) return false;
  }
  return true;
}

// The first bytes the text holds (whole groups of four characters only).
std::string decode_prefix(std::string_view data, std::size_t groups) {
  std::string out;
  for (std::size_t g = 0; g < groups && (g + 1) * 4 <= data.size(); ++g) {
    std::uint32_t bits = 0;
    int chars = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = base64_value(data[g * 4 + k]);
      if (v < 0) break;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
      ++chars;
    }
    bits <<= 6 * (4 - chars);
    const int bytes = chars == 4 ? 3 : chars == 3 ? 2 : chars == 2 ? 1 : 0;
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((bits >> (16 - 8 * k)) & 0xFF));
    if (chars < 4) break;
  }
  return out;
}

std::optional<std::string_view> picture_type(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return std::nullopt;
}

}  // namespace

std::expected<CheckedPicture, std::string> check_picture(std::string_view data) {
  if (data.size() > kPictureMaxBase64Bytes) {
    return std::unexpected(
        fmt::format("the picture is too large (limit {} bytes of base64)", kPictureMaxBase64Bytes));
  }
  if (!valid_base64(data)) return std::unexpected("the picture data is not valid base64");
  auto type = picture_type(decode_prefix(data, 4));
  if (!type) return std::unexpected("not a PNG, JPEG or WebP picture");
  return CheckedPicture{std::string(*type), std::string(data)};
}

}  // namespace assistant::intake
