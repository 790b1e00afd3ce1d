/*
 * Rewrites a pasted link as a strict URI and lets Boost.URL parse the result. parse_link cleans
 * the text, splits off the scheme and sends the schemes of kSpecial through special_link; for any
 * other scheme it only encodes the remainder. special_link consumes `rest` from the left, so
 * authority, path, query and fragment have to be handled in that order, with special_host and
 * special_path building their pieces. A refusal in a helper comes back as an empty optional and
 * ends the whole parse. The one thing kept between calls is the IDNA handle in uts46.
 */
#include "http/link.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <unicode/uidna.h>

namespace http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Schemes whose links have a host and a path of segments, and their default ports.
struct Special {
  std::string_view scheme;
  int default_port;  // -1: none
};
constexpr std::array kSpecial{Special{"http", 80}, Special{"https", 443}, Special{"ws", 80},
                              Special{"wss", 443}, Special{"ftp", 21},    Special{"file", -1}};

const Special* special(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

enum class Part { User, Path, Query, SpecialQuery, Fragment, Opaque };

// Whether a byte stands as it is in the part; every other byte is written %XX.
bool keeps(Part part, char c) {
  switch (part) {
    // ":" and "@" are not kept, so in "a:b:c@host" the password is written "b%3Ac" and cannot be
    // confused with the separators special_link adds.
    case Part::User: return is_unreserved(c) || (is_sub_delim(c) && c != ';' && c != '=');
    case Part::Path: return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@';
    case Part::SpecialQuery:
      if (c == '\'') return false;
      [[fallthrough]];
    case Part::Query:
    case Part::Fragment:
      return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?';
    case Part::Opaque:
      // The structure of a link of another scheme stays; only what no URI holds is encoded.
      return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?' ||
             c == '#' || c == '[' || c == ']';
  }
  return false;
}

// Encoding twice changes nothing: "50% a%20b" becomes "50%25%20a%20b", and a second pass finds
// only finished escapes.
void append_encoded(std::string& out, std::string_view text, Part part) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape already written stays; a lone "%" is itself encoded.
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += c;
      continue;
    }
    if (keeps(part, c)) {
      out += c;
      continue;
    }
    // Unsigned first: a byte above 0x7F may be negative as char, and its shift would index before
    // kHex.
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

std::string encoded(std::string_view text, Part part) {
  std::string out;
  append_encoded(out, text, part);
  return out;
}

// Broken escapes are copied as text. Decoding happens once: "%2541" gives "%41", not "A".
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- hosts ----

// One part of a number host: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" is 8, and "08" is refused because 8 is no octal digit. A lone "0" is too short for
    // this branch and stays decimal.
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = 0;
    if (base == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < base) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The cut-off lies above every limit in ipv4_host, even the 2^32 for a single number, so a
    // value returned early is refused there.
    if (value > 0xFFFFFFFFull * 256) return value;  // already too large; stop growing
  }
  return value;
}

// Gives at least one part even for an empty text, so callers may use back(). "a." gives "a" and
// "". The parts are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

// Leading numbers fill one byte each and the last fills all bytes that remain. For "127.1" the
// numbers are 127 and 1, rest is 3, 1 is below 2^24, and 127 << 24 plus 1 is written as 127.0.0.1.
std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Checked before the sum below, so that each shifted number stays inside its own byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest = 5 - numbers.size();  // bytes the last number fills
  if (numbers.back() >= (1ull << (8 * rest))) return std::nullopt;
  std::uint32_t address = static_cast<std::uint32_t>(numbers.back());
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += static_cast<std::uint32_t>(numbers[i] << (8 * (3 - i)));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

const UIDNA* uts46() {
  // Opened on the first call and kept for the life of the process. A failed open is remembered as
  // null, and domain_to_ascii then refuses every domain.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// The domain's ASCII form: lower case, each label in another script as punycode. Hyphen places
// and label lengths are not judged, as browsers do not judge them.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // A first guess at the length. If it is too small, ICU returns the length it needs, and the
  // second round runs with that plus one for the terminator.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    // Cuts the zero padding, which special_host would otherwise refuse as control characters.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Meant for the ASCII form, since unescaping can bring such characters in: "a%2Fb" holds a "/"
// only after percent_decoded.
bool forbidden_in_domain(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// The host of an http(s)-like link as it will be written: domain, IPv4 or [IPv6].
std::optional<std::string> special_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return std::nullopt;
    auto v6 = boost::urls::parse_ipv6_address(text.substr(1, text.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + v6->to_string() + "]";
  }
  auto ascii = domain_to_ascii(percent_decoded(text));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_in_domain(c)) return std::nullopt;
  }
  // The test needs the mapped form, as full-width digits become plain ones only in ICU. Once the
  // last label is a number there is no way back to a domain: "a.1" is refused because "a" is no
  // number.
  if (ends_in_a_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

// ---- paths ----

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A path of segments, "\" already turned into "/": dots resolved, each segment encoded.
std::string special_path(std::string_view path) {
  // Used as a stack: "a/b/../c" pushes a and b, drops b and pushes c, giving "/a/c". A ".." with
  // nothing left to drop is ignored, so a path cannot climb above its root.
  std::vector<std::string> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const auto seg = path.substr(start, last ? path.npos : slash - start);
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty segment behind to keep the closing slash: "/a/b/.."
      // gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encoded(seg, Part::Path));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// ---- the whole link ----

std::optional<std::string> special_link(const std::string& scheme, const Special& kind,
                                        std::string_view rest) {
  const bool file = kind.scheme == "file";
  std::size_t slashes = 0;
  while (slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
  std::string out = scheme + "://";
  if (file && slashes < 2) {
    // "file:/x" and "file:x" have no host.
    rest.remove_prefix(slashes);
    std::string path = "/" + std::string(rest.substr(0, rest.find_first_of("?#")));
    for (auto& c : path) c = c == '\\' ? '/' : c;
    // `path` has a leading slash that `rest` lacks, hence the minus one: for "x?q" it is "/x", one
    // character goes and "?q" remains.
    rest.remove_prefix(std::min(rest.size(), path.size() - 1));
    out += special_path(path);
  } else {
    rest.remove_prefix(file ? 2 : slashes);
    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority.size());

    std::string credentials;
    // The last "@" ends the credentials; earlier ones belong to them and are encoded, so
    // "a@b@host" has the user "a%40b".
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (file) return std::nullopt;
      const auto userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;
      const auto colon = userinfo.find(':');
      const std::string user = encoded(userinfo.substr(0, colon), Part::User);
      const std::string password =
          colon == std::string_view::npos ? "" : encoded(userinfo.substr(colon + 1), Part::User);
      if (!user.empty() || !password.empty()) {
        credentials = user;
        if (!password.empty()) credentials += ":" + password;
        credentials += "@";
      }
    }

    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    const auto bracket = authority.find(']');
    // Starting at the bracket skips the colons of an IPv6 host: in "[::1]:8080" the bracket is at
    // 4 and the port's colon at 5.
    const auto colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
    if (colon != std::string_view::npos) {
      host_text = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    std::string host;
    if (!host_text.empty()) {
      auto h = special_host(host_text);
      if (!h) return std::nullopt;
      host = std::move(*h);
    }
    if (file) {
      if (has_port) return std::nullopt;
      if (host == "localhost") host.clear();
    } else if (host.empty()) {
      return std::nullopt;
    }
    std::string port;
    if (has_port && !port_text.empty()) {
      if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      std::uint64_t value = 0;
      for (char c : port_text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so a long run of digits cannot overflow. Leading zeros do not
        // matter: "0080" is 80, which http drops as its default.
        if (value > 65535) return std::nullopt;
      }
      if (static_cast<int>(value) != kind.default_port) port = ":" + std::to_string(value);
    }
    out += credentials + host + port;

    const auto path_end = rest.find_first_of("?#");
    std::string path(rest.substr(0, path_end));
    // Only the path is converted; a backslash in the query or fragment is encoded as %5C instead.
    for (auto& c : path) c = c == '\\' ? '/' : c;
    rest.remove_prefix(std::min(rest.size(), path.size()));
    out += special_path(path);
  }
  if (rest.starts_with('?')) {
    const auto query_end = rest.find('#');
    // For "?a=1#b" query_end is 4, so three characters are taken and "#b" remains. A bare "?" is
    // kept.
    out += "?" +
           encoded(rest.substr(1, query_end == std::string_view::npos ? rest.npos : query_end - 1),
                   Part::SpecialQuery);
    rest.remove_prefix(query_end == std::string_view::npos ? rest.size() : query_end);
  }
  if (rest.starts_with('#')) out += "#" + encoded(rest.substr(1), Part::Fragment);
  return out;
}

}  // namespace

std::optional<boost::urls::url> parse_link(std::string_view text) {
  // White space and controls around the link go; tabs and line breaks inside it too.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // `rest` is a view into this copy, so it has to stay alive and unchanged until the link is
  // written.
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    ++i;
  }
  // A text without a scheme stops here, but "example.com:80" goes on with "example.com" as its
  // scheme.
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme += lower(input[k]);
  const std::string_view rest = std::string_view(input).substr(i + 1);

  std::optional<std::string> written;
  if (const Special* kind = special(scheme)) {
    written = special_link(scheme, *kind, rest);
  } else {
    written = scheme + ":" + encoded(rest, Part::Opaque);
  }
  if (!written) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*written);
  if (!parsed) return std::nullopt;
  // The parse result is a view into the local `written`; the url takes its own copy, which the
  // caller can keep.
  return boost::urls::url(*parsed);
}

}  // namespace http
