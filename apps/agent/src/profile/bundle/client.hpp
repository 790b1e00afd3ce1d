#pragma once
// The agent's side of the Lumen service: the keys document, the bundle index, the bundle
// archives and their signature files, all plain GETs through the shared HTTP client. Every body
// is capped: the archive is streamed to disk against its cap, the documents are read whole.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "profile/bundle/error.hpp"
#include "requests/bundle_params.hpp"

namespace http {
class Client;
}

namespace profile::bundle::client {

inline constexpr std::uint64_t kDocumentCap = 8ull << 20;   // keys and index
inline constexpr std::uint64_t kSignatureCap = 1ull << 20;  // a .sig file
inline constexpr std::uint64_t kDownloadCap = 64ull << 20;  // a bundle archive

struct LumenClient {
  std::string base_url;  // its path ends in "/"
  std::shared_ptr<http::Client> http;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

using InstalledPairs = std::vector<std::pair<std::string, std::string>>;  // vendor id, version

// `relative` resolved against the base URL; the parser's text on failure.
std::expected<std::string, std::string> join(std::string_view base, std::string_view relative);

// "installed=acme%3A1.0%2Czeta%3A2"; empty for no pairs.
std::string installed_query(const InstalledPairs& installed);

// Coroutines: arguments other than the client are taken by value, so a caller may pass
// temporaries. Failures are texts: the client's error, "/keys HTTP 503 Service Unavailable",
// "parse /keys: <reader message>" (and the same for /index).
boost::asio::awaitable<std::expected<requests::SignedEnvelope, std::string>> fetch_keys(
    const LumenClient& lumen);
boost::asio::awaitable<std::expected<requests::SignedEnvelope, std::string>> fetch_index(
    const LumenClient& lumen, InstalledPairs installed);

// Streams the archive into `file` (created or truncated once the head is acceptable).
// TarballInvalid "size cap <cap> < content-length <n>" before any byte is written, or "size cap
// <cap> exceeded mid-download"; Io for transport, status ("bundle HTTP 404 Not Found") and file
// failures.
boost::asio::awaitable<std::expected<void, BundleError>> download_bundle(
    const LumenClient& lumen, std::string url, std::filesystem::path file,
    std::uint64_t cap = kDownloadCap);

// The signature file's bytes. SignatureInvalid "sig HTTP <status>" for a refused request.
boost::asio::awaitable<std::expected<std::string, BundleError>> fetch_sig(const LumenClient& lumen,
                                                                          std::string url);

}  // namespace profile::bundle::client
