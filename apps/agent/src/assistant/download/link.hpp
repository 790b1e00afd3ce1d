#pragma once
// Whether a link, a redirect, a response or a peer address may be used for a model download, and
// what a failure is called: the link errors with their texts, the known model-sharing sites, and
// the intake failure each error becomes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/url/url_view.hpp>

#include "assistant/download/limits.hpp"
#include "assistant/intake/failure.hpp"
#include "http/client.hpp"

namespace assistant::download {

class LinkError {
 public:
  enum class Kind { NotHttps, TooLarge, NotAModel, Blocked, Http, Storage };

  static LinkError not_https() { return LinkError(Kind::NotHttps, {}); }
  static LinkError too_large() { return LinkError(Kind::TooLarge, {}); }
  static LinkError not_a_model() { return LinkError(Kind::NotAModel, {}); }
  static LinkError blocked() { return LinkError(Kind::Blocked, {}); }
  static LinkError http(std::string message) { return LinkError(Kind::Http, std::move(message)); }
  static LinkError storage(std::string message) {
    return LinkError(Kind::Storage, std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The displayed text: fixed for the first four kinds, the message for Http, and
  // "could not save the download: <message>" for Storage.
  std::string text() const;
  bool operator==(const LinkError&) const = default;

 private:
  LinkError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

inline constexpr std::string_view kPrivateAddressText =
    "the link leads to a local or private network address";

// True for an address no link may reach: loopback, unspecified, private, link-local, shared,
// multicast, broadcast and reserved ranges, also when an IPv4 address sits inside an IPv6 one.
bool is_local_or_private(const http::PeerAddress& address);

// The known model-sharing sites: 0, 1 or 2 for a host of theirs (or a subdomain), else nothing.
std::optional<int> known_site(boost::urls::url_view url);

// The URL's scheme is `scheme`, in any letter case ("HTTPS://h/x.stl" is an https link).
bool has_scheme(boost::urls::url_view url, std::string_view scheme);

// Nothing when the URL may be fetched; NotHttps for another scheme, Blocked for a known site.
std::optional<LinkError> check_url(boost::urls::url_view url, bool allow_http);

struct LinkClass {
  struct KnownSite {
    int site = 0;
  };
  struct ModelLink {};
  struct Other {};
  std::variant<KnownSite, ModelLink, Other> value;
};
// ModelLink for a path ending in a model file name (STL, STEP, 3MF or ZIP); Other for pages,
// other files and addresses that name no file.
LinkClass classify_link(boost::urls::url_view url, bool allow_http);

// Nothing when the response passes; Blocked for a challenge, 401 or 403; Http "HTTP <n>" for any
// other status outside 200-299.
std::optional<LinkError> is_blocked(const http::ResponseHead& head);

// The link error of a failed exchange: the caller's own refusal when it carries one, else
// "timed out", "could not connect" or "request failed" with the transport's text.
LinkError classify_error(const http::Error& error);
LinkError storage_error(const std::error_code& error);

intake::IntakeFailure link_failure(std::string_view link_text, std::string_view label,
                                   const LinkError& error, const DownloadLimits& limits);

}  // namespace assistant::download
