// Placeholder for the shared HTTP client until its implementation is merged: every request fails.
// Removed on merge.
#include <boost/asio/io_context.hpp>

#include "http/client.hpp"

namespace http {

// Empty, but it has to be a complete type before the constructor below can pass it to make_shared.
struct Client::Impl {};

// The first header whose name matches without regard to case wins, so a repeated header yields its
// first value. The returned view points into this head's own string and must not outlive it.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      // The casts keep bytes above 0x7F from becoming negative ints, for which tolower is
      // undefined.
      if (std::tolower(static_cast<unsigned char>(h.name[i])) !=
          std::tolower(static_cast<unsigned char>(name[i]))) {
        same = false;
        break;
      }
    }
    if (same) return std::string_view(h.value);
  }
  return std::nullopt;
}

Client::Client(boost::asio::io_context&) : impl_(std::make_shared<Impl>()) {}
Client::~Client() = default;

// The failure comes back as a value, not an exception.
boost::asio::awaitable<std::expected<Response, Error>> Client::send(Request) {
  co_return std::unexpected(Error{ErrorKind::Other, "HTTP client not available"});
}

std::string_view reason_phrase(int) { return "<unknown status code>"; }
std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }
bool bearer_allowed(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://127.0.0.1");
}

}  // namespace http
