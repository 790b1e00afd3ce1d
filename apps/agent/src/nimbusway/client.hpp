#pragma once
// The client of the maker's NimbusWay service: one shared HTTP client (user agent, X-App-Source,
// pooled connections) and the user's bearer token from the identity service on every call. The
// bearer goes only to https hosts (a loopback test host aside) and no redirect is followed, so
// it never reaches another host.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "nimbusway/error.hpp"
#include "nimbusway/replies.hpp"

namespace boost::asio {
class io_context;
}
namespace http {
class Client;
struct Request;
struct Response;
}  // namespace http
namespace identity {
class IdentityService;
}

namespace nimbusway {

inline constexpr const char* kBaseUrlVariable = "NIMBUSWAY_BASE_URL";
inline constexpr const char* kDefaultBaseUrl = "https://hub.vantrel.example";

// NIMBUSWAY_BASE_URL as set (even empty), or the default when unset or not UTF-8.
std::string base_url_from_env();

class NimbusWayClient {
 public:
  NimbusWayClient(std::string base_url, std::shared_ptr<identity::IdentityService> identity,
                  boost::asio::io_context& io);

  const std::string& base_url() const { return base_url_; }
  identity::IdentityService& identity() const { return *identity_; }
  const std::shared_ptr<http::Client>& http() const { return http_; }
  // User-Agent and X-App-Source.
  std::vector<std::pair<std::string, std::string>> default_headers() const;

  // The bearer token, or the mapped identity failure.
  boost::asio::awaitable<std::expected<std::string, NimbusWayError>> token() const;

  // GET base+path with a 4 s time-out; the JSON value of a 2xx reply.
  boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> get_json(
      std::string path, std::chrono::milliseconds timeout = std::chrono::seconds(4)) const;
  // The caller's method, an optional JSON body, the client's 120 s unless `timeout` is set.
  boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> post_json(
      std::string method, std::string path, std::optional<nlohmann::json> body,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // The same request, its reply unread; `name_request_in_error` as for send().
  boost::asio::awaitable<std::expected<http::Response, NimbusWayError>> post_request(
      std::string method, std::string path, std::optional<nlohmann::json> body,
      std::optional<std::chrono::milliseconds> timeout, bool name_request_in_error) const;

  boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> ai_quota() const;
  // One request of at most 40 digests.
  boost::asio::awaitable<std::expected<PrintRecordsPage, NimbusWayError>> list_print_records(
      std::vector<std::string> hashes) const;
  boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> get_print_record(
      std::string id) const;
  boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> get_print_analysis(
      std::string id) const;
  boost::asio::awaitable<std::expected<CloudDevicesResponse, NimbusWayError>> list_devices() const;

  // A request with the client's default headers, the bearer token and no redirects.
  http::Request build_request(std::string method, std::string url, const std::string& token) const;
  // POST of a streamed model call: the given URL, 300 s, JSON body.
  http::Request build_stream_request(std::string url, const std::string& token,
                                     const nlohmann::json& body) const;
  http::Request build_stream_request(std::string url, const std::string& token,
                                     std::string body_text) const;
  // Sends with the checks every call shares (bearer only where it may go).
  boost::asio::awaitable<std::expected<http::Response, NimbusWayError>> send(
      http::Request request, bool name_request_in_error) const;

 private:
  std::string base_url_;
  std::shared_ptr<identity::IdentityService> identity_;
  std::shared_ptr<http::Client> http_;
  std::string user_agent_;
};

// The reply step: whole body read, 2xx status, one JSON value.
std::expected<nlohmann::json, NimbusWayError> check_status(const http::Response& response);
std::expected<PrintRecordsPage, NimbusWayError> check_status_page(const http::Response& response);
std::expected<CloudDevicesResponse, NimbusWayError> check_status_devices(
    const http::Response& response);

}  // namespace nimbusway
