#pragma once
// The five requests of the NimbusWay profile catalog: the listing, one whole package, one asset
// file, a publication and a rating. Each carries the user's bearer token through the NimbusWay
// client (its headers, no redirects, the bearer only where it may go) and returns the reply
// record or the NimbusWayError of the failing step. Values put into a path are percent-encoded
// segment by segment, so a package id can never reach another route of the service.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbusway/error.hpp"
#include "nimbusway/replies.hpp"

namespace nimbusway {

class NimbusWayClient;

// One path segment: every byte but ALPHA, DIGIT, "-", ".", "_" and "~" as %XX.
std::string path_segment(std::string_view raw);

class CatalogClient {
 public:
  explicit CatalogClient(std::shared_ptr<NimbusWayClient> client);

  const NimbusWayClient& client() const { return *client_; }

  // GET /v1/profiles/snapshot, with `q` as the query when the text is not blank (sent as given).
  boost::asio::awaitable<std::expected<ProfileSnapshotDto, NimbusWayError>> profile_snapshot(
      std::optional<std::string> q) const;
  // GET /v1/profiles/{package}.
  boost::asio::awaitable<std::expected<ProfilePackageFullDto, NimbusWayError>> profile_package(
      std::string package_uuid) const;
  // GET /v1/profiles/{package}/assets/{preset}/{kind}: the body bytes as they came.
  boost::asio::awaitable<std::expected<std::string, NimbusWayError>> profile_asset(
      std::string package_uuid, std::string preset_uuid, std::string kind) const;
  // POST /v1/profiles.
  boost::asio::awaitable<std::expected<PublishProfileResponseDto, NimbusWayError>> publish_profile(
      PublishProfileRequest body) const;
  // POST /v1/profiles/{package}/rating.
  boost::asio::awaitable<std::expected<RateProfileResponseDto, NimbusWayError>> rate_profile(
      std::string package_uuid, RateProfileRequest body) const;

 private:
  std::shared_ptr<NimbusWayClient> client_;
};

}  // namespace nimbusway
