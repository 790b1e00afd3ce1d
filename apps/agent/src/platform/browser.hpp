#pragma once
// Opening a URL in the user's default browser: xdg-open with the URL as its one argument,
// started without a shell; its exit status decides success.
#include <expected>
#include <string>

namespace platform {

std::expected<void, std::string> open_browser(const std::string& url);

}  // namespace platform
