// The checks a request passes before any transfer exists.
#include <cstring>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "http/client_internal.hpp"

namespace http {

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

Error invalid(std::string message) { return Error{ErrorKind::InvalidRequest, std::move(message)}; }

}  // namespace

std::optional<Error> check_request(const Request& r) {
  if (!is_token(r.method)) return invalid("the request method is not a valid token");
  auto url = boost::urls::parse_uri(r.url);
  if (!url) return invalid("the URL is not valid: " + url.error().message());
  if (!base::ascii_iequals(url->scheme(), "http") && !base::ascii_iequals(url->scheme(), "https")) {
    return invalid(
        fmt::format("the URL scheme `{}` is not http or https", std::string_view(url->scheme())));
  }
  if (!url->has_authority() || url->encoded_host().empty()) {
    return invalid("the URL has no host");
  }
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) return invalid("a header name holds a character that is not allowed");
    if (!valid_header_value(h.value)) {
      // The name is safe to show; the value may be a token or a key and never is.
      return invalid(
          fmt::format("the value of header `{}` holds a byte that is not allowed", h.name));
    }
  }
  if (!r.form.empty() && !r.body.empty()) {
    return invalid("a request carries either a body or form parts, not both");
  }
  if (r.method == "HEAD" && (!r.body.empty() || !r.form.empty())) {
    return invalid("a HEAD request carries no body");
  }
  for (const auto& part : r.form) {
    // curl percent-escapes quotes and line breaks in the name and file name, so those cannot
    // break the part header; a NUL would silently cut the C string, so it is refused.
    if (part.name.find('\0') != std::string::npos) {
      return invalid("a form part name holds a NUL byte");
    }
    if (part.file_name && part.file_name->find('\0') != std::string::npos) {
      return invalid("a form part file name holds a NUL byte");
    }
    if (part.content_type &&
        (part.content_type->empty() || !valid_header_value(*part.content_type))) {
      return invalid(fmt::format("the content type of form part `{}` is not valid", part.name));
    }
  }
  return std::nullopt;
}

}  // namespace http
