/*
 * Decides what a download may touch and turns each refusal into a record for the user. URLs are
 * checked by scheme and then by host, peer addresses by range, and response heads by challenge
 * header and status. Each check on a URL or response yields a LinkError or nothing, and a failed
 * exchange is reduced to a LinkError too. link_failure then maps that error to an intake failure.
 * The functions keep no state between calls.
 */
#include "assistant/download/link.hpp"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "model_intake/intake.hpp"

namespace assistant::download {

namespace {

// Sites that hand models only to a browser or a signed-in person; site 0 also serves its files
// from a host of its own.
struct KnownSiteRow {
  int site;
  std::string_view host;
};
constexpr std::array<KnownSiteRow, 4> kKnownSites{{
    {0, "thingiverse.com"},
    {0, "cdn.thingiverse.com"},
    {1, "printables.com"},
    {2, "cults3d.com"},
}};

bool scheme_allowed(boost::urls::url_view url, bool allow_http) {
  return has_scheme(url, "https") || (allow_http && has_scheme(url, "http"));
}

bool in_v4(const unsigned char* a, unsigned char b0, unsigned char b1, int prefix) {
  const std::uint32_t addr =
      std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
  const std::uint32_t net = std::uint32_t(b0) << 24 | std::uint32_t(b1) << 16;
  // Shifting a 32 bit value by 32 is undefined, so a prefix of 0 gets its mask separately.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  return (addr & mask) == (net & mask);
}

bool v4_local(const unsigned char* a) {
  return in_v4(a, 0, 0, 8) ||       // "this network", 0.0.0.0 included
         in_v4(a, 10, 0, 8) ||      // private
         in_v4(a, 100, 64, 10) ||   // shared (carrier-grade NAT)
         in_v4(a, 127, 0, 8) ||     // loopback
         in_v4(a, 169, 254, 16) ||  // link-local, cloud metadata services
         in_v4(a, 172, 16, 12) ||   // private
         in_v4(a, 192, 168, 16) ||  // private
         in_v4(a, 224, 0, 4) ||     // multicast
         in_v4(a, 240, 0, 4);       // reserved, broadcast included
}

}  // namespace

std::string LinkError::text() const {
  switch (kind_) {
    case Kind::NotHttps: return "only https links are accepted";
    case Kind::TooLarge: return "the download is larger than the limit";
    case Kind::NotAModel: return "the link does not lead to a model file";
    case Kind::Blocked: return "the site asks for a browser or a sign-in";
    case Kind::Http: return message_;
    case Kind::Storage: return fmt::format("could not save the download: {}", message_);
  }
  return message_;
}

bool is_local_or_private(const http::PeerAddress& address) {
  const unsigned char* b = address.bytes.data();
  if (!address.v6) return v4_local(b);
  // True when the bytes from "from" up to, but not including, "to" are all zero.
  const auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // IPv4 inside IPv6: mapped (::ffff:a.b.c.d), compatible (::a.b.c.d) and the NAT64 prefix.
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4_local(b + 12);
  if (zero(0, 12)) return true;  // ::, ::1 and the deprecated compatible form
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12)) {
    return v4_local(b + 12);
  }
  // The mask drops the lowest bit, so both FC and FD match.
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // site-local fec0::/10
  if (b[0] == 0xFF) return true;                           // multicast
  return false;
}

bool has_scheme(boost::urls::url_view url, std::string_view scheme) {
  return url.has_scheme() && base::ascii_iequals(url.scheme(), scheme);
}

std::optional<int> known_site(boost::urls::url_view url) {
  if (!url.has_authority()) return std::nullopt;
  // Copied so that trailing dots can be removed: "printables.com." names the same host and would
  // otherwise miss the table.
  std::string host(url.host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  for (const auto& row : kKnownSites) {
    if (base::ascii_iequals(host, row.host)) return row.site;
    if (host.size() > row.host.size() &&
        base::ascii_iequals(std::string_view(host).substr(host.size() - row.host.size()),
                            row.host) &&
        host[host.size() - row.host.size() - 1] == '.') {
      return row.site;
    }
  }
  return std::nullopt;
}

std::optional<LinkError> check_url(boost::urls::url_view url, bool allow_http) {
  // The scheme is judged before the site, so a plain http link to a known site is reported as
  // NotHttps unless http is allowed.
  if (!scheme_allowed(url, allow_http)) return LinkError::not_https();
  if (known_site(url)) return LinkError::blocked();
  return std::nullopt;
}

LinkClass classify_link(boost::urls::url_view url, bool allow_http) {
  if (!scheme_allowed(url, allow_http)) return {LinkClass::Other{}};
  // A known site wins over the file name: a printables.com link ending in .stl is still a
  // KnownSite and not a ModelLink.
  if (auto site = known_site(url)) return {LinkClass::KnownSite{*site}};
  const std::string path(url.encoded_path());
  if (model_intake::ModelKind::from_path(std::filesystem::path(path))) {
    return {LinkClass::ModelLink{}};
  }
  return {LinkClass::Other{}};
}

std::optional<LinkError> is_blocked(const http::ResponseHead& head) {
  // Tested before the status, because a challenge can arrive with a status that would otherwise
  // pass.
  if (auto mitigated = head.header("cf-mitigated");
      mitigated && base::ascii_iequals(*mitigated, "challenge")) {
    return LinkError::blocked();
  }
  if (head.status == 401 || head.status == 403) return LinkError::blocked();
  if (head.status >= 200 && head.status <= 299) return std::nullopt;
  return LinkError::http(fmt::format("HTTP {}", head.status));
}

LinkError classify_error(const http::Error& error) {
  // The pointer form of any_cast gives null when the cause is empty or of another type, so only a
  // refusal raised as a LinkError is returned unchanged.
  if (const auto* own = std::any_cast<LinkError>(&error.cause)) return *own;
  std::string_view kind = "request failed";
  if (error.kind == http::ErrorKind::Timeout) {
    kind = "timed out";
  } else if (error.kind == http::ErrorKind::Connect || error.kind == http::ErrorKind::Tls) {
    kind = "could not connect";
  }
  // The innermost cause: the system's own text when the connection failed in the kernel,
  // else the transport's text.
  std::string cause =
      error.os_error != 0 ? std::system_category().message(error.os_error) : error.message;
  if (cause.empty()) return LinkError::http(std::string(kind));
  return LinkError::http(fmt::format("{}: {}", kind, cause));
}

LinkError storage_error(const std::error_code& error) {
  return LinkError::storage(error.message());
}

// TooLarge is recorded under the label and states the configured limit; the other kinds carry the
// link itself. Http and Storage have no fixed wording here and fall through to the error's own
// text.
intake::IntakeFailure link_failure(std::string_view link_text, std::string_view label,
                                   const LinkError& error, const DownloadLimits& limits) {
  namespace F = intake::failure;
  const std::string url(link_text);
  switch (error.kind()) {
    case LinkError::Kind::NotHttps:
      return {F::DownloadFailed{url, "the link leads to an address that is not https"}};
    case LinkError::Kind::TooLarge:
      return {F::LimitExceeded{std::string(label),
                               fmt::format("download size (limit {} bytes)", limits.max_bytes)}};
    case LinkError::Kind::NotAModel:
      return {F::DownloadFailed{
          url,
          "the link leads to a web page or a file that is not a model (STL, STEP, 3MF or ZIP)"}};
    case LinkError::Kind::Blocked: return {F::NeedsManualDownload{url}};
    case LinkError::Kind::Http:
    case LinkError::Kind::Storage: break;
  }
  return {F::DownloadFailed{url, error.text()}};
}

}  // namespace assistant::download
