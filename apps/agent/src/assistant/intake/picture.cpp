#include "assistant/intake/picture.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace assistant::intake {

namespace {

// libsodium's padded form decodes as strictly as a picture needs: whole groups of four, no
// character outside the alphabet, and the unused bits of the last character zero (one text for
// one picture). The whole text is read, so a fault after the signature is refused as well.
std::optional<std::string> decode_base64(std::string_view data) {
  if (data.empty()) return std::nullopt;
  return base::base64_decode(data, base::Base64::Standard);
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
  auto bytes = decode_base64(data);
  if (!bytes) return std::unexpected("the picture data is not valid base64");
  auto type = picture_type(*bytes);
  if (!type) return std::unexpected("not a PNG, JPEG or WebP picture");
  return CheckedPicture{std::string(*type), std::string(data)};
}

}  // namespace assistant::intake
