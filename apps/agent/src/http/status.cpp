// Reason phrases and the bearer-token rule: plain functions with no transfer machinery, so that
// callers formatting an HTTP failure need not pull in libcurl or Asio.
#include <array>
#include <cctype>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "http/client.hpp"

namespace http {
namespace {

// The registered codes with their usual phrases (413 and 422 keep the older, widely used names;
// 418 is the well-known joke code many clients and servers still carry).
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reason_phrase(int status) {
  for (const auto& [code, text] : kReasons) {
    if (code == status) return text;
  }
  return "<unknown status code>";
}

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

bool bearer_allowed(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  const auto scheme = parsed->scheme();
  if (base::ascii_iequals(scheme, "https")) return !parsed->encoded_host().empty();
  if (!base::ascii_iequals(scheme, "http")) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      // Only the literal name: libcurl answers "localhost" itself with a loopback address, while
      // any other name (even "localhost.") goes to the resolver and could point anywhere.
      return base::ascii_iequals(parsed->encoded_host(), "localhost");
    default: return false;
  }
}

}  // namespace http
