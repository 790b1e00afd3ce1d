/*
 * Reduces the spellings of a printer's address to one string that can be compared, or to nothing
 * when the text is not a plain host address. The scheme is taken off first because it sets the
 * default port; the rest is then split into host and port, which are checked and joined again. No
 * name is resolved, so a host name and its IP address stay different.
 */
#include "core/printer_address.hpp"

#include <charconv>

namespace printers_db {
namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_ipv6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> normal_address(std::string_view address) {
  std::string scheme = "http";
  std::string_view rest = address;
  unsigned port = 7125;
  if (auto at = address.find("://"); at != std::string_view::npos) {
    scheme = lower_ascii(address.substr(0, at));
    if (scheme == "http") {
      port = 80;
    } else if (scheme == "https") {
      port = 443;
    } else {
      return std::nullopt;
    }
    rest = address.substr(at + 3);
    // A URL of a host may end with the root path; it names the same printer.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  }
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = rest.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!is_ipv6_char(c)) return std::nullopt;
    }
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto colon = rest.find(':');
    // Without a colon the whole rest is the host. An IPv6 literal without brackets is cut at its
    // first colon: "fe80::1" leaves ":1" as the port, which is refused below.
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;
    }
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The number must use up the whole text: "80a" stops early and is refused, while "007125"
    // gives 7125.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    port = value;
  }
  return scheme + "://" + lower_ascii(host) + ":" + std::to_string(port);
}

}  // namespace printers_db
