#include "assistant/intake/picture.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

namespace assistant::intake {

namespace {

// libsodium's padded form decodes as strictly as a picture needs: whole groups of four, no
// character outside the alphabet, and the unused bits of the last character zero (one text for
// one picture). The whole text is read, so a fault after the signature is refused as well.
std::optional<std::string> decode_base64(std::string_view data) {
  if (data.empty()) return std::nullopt;
  // libsodium 1.0.18 reads a byte above 0x7F as a sign-extended value, and takes some of them for
  // letters of the alphabet: only the alphabet and its padding reach it.
  const bool alphabet_only = std::all_of(data.begin(), data.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
  if (!alphabet_only) return std::nullopt;
  std::string out(data.size() / 4 * 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), data.data(),
                        data.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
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
  auto bytes = decode_base64(data);
  if (!bytes) return std::unexpected("the picture data is not valid base64");
  auto type = picture_type(*bytes);
  if (!type) return std::unexpected("not a PNG, JPEG or WebP picture");
  return CheckedPicture{std::string(*type), std::string(data)};
}

}  // namespace assistant::intake
