/*
 * Sends a request through the environment's HTTP client, returning an error value when there is
 * none, and holds two helpers for text taken from responses.
 */
#include "printer/http_send.hpp"

#include "base/utf8.hpp"

namespace printer {

boost::asio::awaitable<std::expected<http::Response, http::Error>> send_http(
    const moonraker::Env& env, http::Request request) {
  if (!env.http) {
    co_return std::unexpected(http::Error{http::ErrorKind::Other, "no HTTP client"});
  }
  request.direct = true;
  auto response = co_await env.http->send(std::move(request));
  co_return response;
}

std::string first_chars(const std::string& bytes, std::size_t n) {
  std::string text = base::utf8_lossy(bytes);
  std::size_t i = 0, count = 0;
  // `i` counts bytes and `count` code points, so the cut never splits a character: "é1" with n = 1
  // keeps both bytes of "é".
  while (i < text.size() && count < n) {
    base::next_code_point(text, i);
    ++count;
  }
  return text.substr(0, i);
}

bool readable_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace printer
