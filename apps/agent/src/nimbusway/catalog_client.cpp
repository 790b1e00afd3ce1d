/*
 * Sends the profile catalog's requests through the shared cloud client and turns the replies into
 * records. Each method builds its path, percent-encoding the ids it puts there, and passes through
 * one helper that fetches the token, builds the request and sends it. The first failing step ends
 * the call and its error is returned unchanged. What comes back is then read as a record, except
 * for an asset, whose body is handed over as raw bytes.
 */
#include "nimbusway/catalog_client.hpp"

#include "base/utf8.hpp"
#include "http/client.hpp"
#include "nimbusway/client.hpp"
#include "nimbusway/reply_check.hpp"
#include "record/form.hpp"
#include "record/json.hpp"

namespace nimbusway {
namespace {

using Sent = std::expected<http::Response, NimbusWayError>;

// One request: token first (no request at all when signed out), then the client's checks.
boost::asio::awaitable<Sent> send_catalog(const NimbusWayClient& client, std::string method,
                                          std::string path, std::optional<std::string> body) {
  auto token = co_await client.token();
  if (!token) co_return std::unexpected(token.error());
  // build_request sets the headers, the 120 s time-out and the ban on redirects; the catalog calls
  // keep that time-out.
  http::Request req = client.build_request(std::move(method), client.base_url() + path, *token);
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }
  // With `true` a failure to send names the method and the URL up to its "?", so a search text
  // stays out of the message.
  Sent sent = co_await client.send(std::move(req), true);
  co_return sent;
}

}  // namespace

std::string path_segment(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  // The byte must be unsigned: a signed char above 0x7F would be negative and its shift would
  // index outside kHex.
  for (unsigned char c : raw) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    // "." and ".." alone would still name another path level.
    if (plain && !(c == '.' && (raw == "." || raw == ".."))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "/" is 0x2F, so kHex[2] and kHex[15] give "%2F". A two-byte UTF-8 letter
      // becomes two such triplets.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

CatalogClient::CatalogClient(std::shared_ptr<NimbusWayClient> client)
    : client_(std::move(client)) {}

boost::asio::awaitable<std::expected<ProfileSnapshotDto, NimbusWayError>>
CatalogClient::profile_snapshot(std::optional<std::string> q) const {
  std::string path = "/v1/profiles/snapshot";
  // Trimming only decides whether there is a query: "  " sends none, while " PLA " goes out with
  // its spaces.
  if (q && !base::trim_white_space(*q).empty()) path += "?" + record::form_pair("q", *q);
  Sent sent = co_await send_catalog(*client_, "GET", std::move(path), std::nullopt);
  if (!sent) co_return std::unexpected(sent.error());
  co_return read_reply<ProfileSnapshotDto>(*sent);
}

boost::asio::awaitable<std::expected<ProfilePackageFullDto, NimbusWayError>>
CatalogClient::profile_package(std::string package_uuid) const {
  Sent sent = co_await send_catalog(*client_, "GET", "/v1/profiles/" + path_segment(package_uuid),
                                    std::nullopt);
  if (!sent) co_return std::unexpected(sent.error());
  co_return read_reply<ProfilePackageFullDto>(*sent);
}

boost::asio::awaitable<std::expected<std::string, NimbusWayError>> CatalogClient::profile_asset(
    std::string package_uuid, std::string preset_uuid, std::string kind) const {
  std::string path = "/v1/profiles/" + path_segment(package_uuid) + "/assets/" +
                     path_segment(preset_uuid) + "/" + path_segment(kind);
  Sent sent = co_await send_catalog(*client_, "GET", std::move(path), std::nullopt);
  if (!sent) co_return std::unexpected(sent.error());
  // An asset is not JSON, so the status is checked here instead of in read_reply; otherwise the
  // body of an error reply would be returned as the file.
  if (auto ok = check_reply_status(*sent); !ok) co_return std::unexpected(ok.error());
  co_return std::move(sent->body);
}

boost::asio::awaitable<std::expected<PublishProfileResponseDto, NimbusWayError>>
CatalogClient::publish_profile(PublishProfileRequest body) const {
  // The record is written to text before the helper runs, and giving it a body is what adds the
  // JSON Content-Type.
  Sent sent = co_await send_catalog(*client_, "POST", "/v1/profiles", record::to_text(body));
  if (!sent) co_return std::unexpected(sent.error());
  co_return read_reply<PublishProfileResponseDto>(*sent);
}

boost::asio::awaitable<std::expected<RateProfileResponseDto, NimbusWayError>>
CatalogClient::rate_profile(std::string package_uuid, RateProfileRequest body) const {
  Sent sent = co_await send_catalog(*client_, "POST",
                                    "/v1/profiles/" + path_segment(package_uuid) + "/rating",
                                    record::to_text(body));
  if (!sent) co_return std::unexpected(sent.error());
  co_return read_reply<RateProfileResponseDto>(*sent);
}

}  // namespace nimbusway
