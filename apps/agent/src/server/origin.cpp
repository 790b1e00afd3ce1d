#include "server/origin.hpp"

#include <cctype>
#include <string>

namespace server {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A dotted 127.a.b.c with each part a decimal number below 256, as a browser writes it.
bool loopback_v4(std::string_view host) {
  int parts = 0;
  while (true) {
    std::size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (!all_digits(part, 3) || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// "localhost" or a name under it (RFC 6761: such names are loopback), in the form a browser writes
// a host: labels of letters, digits and hyphens, none empty.
bool localhost_name(std::string_view host) {
  if (host == "localhost") return true;
  if (!host.ends_with(".localhost")) return false;
  host.remove_suffix(std::string_view(".localhost").size());
  while (true) {
    std::size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty()) return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// A URI scheme (RFC 3986): a letter, then letters, digits, "+", "-" or ".".
bool scheme_name(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool origin_allowed(std::optional<std::string_view> origin) {
  if (!origin) return true;
  const std::string text = lower(*origin);
  // A sandboxed frame, a data: or file page opened in a browser: any web page can send it.
  if (text == "null") return false;
  std::string_view rest(text);
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    // Not a web page's: an application's own scheme (a web view's app:// or file://, an
    // extension). Anything with no scheme at all is no origin.
    const std::size_t colon = rest.find(':');
    return colon != std::string_view::npos && scheme_name(rest.substr(0, colon));
  }
  // A web page's origin is scheme "://" host [":" port], nothing more: a path, user name or query
  // makes it something no browser sends, and refused.
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (!all_digits(port, 5)) return false;
    }
    return host == "[::1]";
  }
  if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!all_digits(port, 5)) return false;
  }
  return localhost_name(host) || loopback_v4(host);
}

}  // namespace server
