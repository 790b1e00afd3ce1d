#pragma once
// Pictures given with a message travel to the model as they are, so each is checked once before
// the turn's first request: valid base64, at most 4,194,304 bytes of it, and bytes that begin
// like a PNG, JPEG or WebP picture. The text is decoded once to be checked, never re-encoded.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "assistant/intake/state.hpp"

namespace assistant::intake {

inline constexpr std::size_t kPictureMaxBase64Bytes = 4194304;

// The picture with the media type its signature shows, or the reason it is left out.
std::expected<CheckedPicture, std::string> check_picture(std::string_view data);

}  // namespace assistant::intake
