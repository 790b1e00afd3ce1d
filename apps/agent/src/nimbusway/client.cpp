/*
 * Carries the agent's requests to the cloud service. A typical call gets the user's token, builds
 * a request with the shared headers, sends it through the one HTTP client and then checks the
 * reply's status before reading its body. Every step returns its failure as a value, so a missing
 * token ends the call before a request is made. All sending goes through one method, which decides
 * whether the token may travel to that URL and words the transport errors. Some calls replace the
 * default time-out between building and sending.
 */
#include "nimbusway/client.hpp"

#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "base/utf8.hpp"
#include "endpoint/build_info.hpp"
#include "http/client.hpp"
#include "identity/service.hpp"
#include "nimbusway/bodies.hpp"
#include "nimbusway/reply_check.hpp"
#include "record/form.hpp"
#include "record/json.hpp"
#include "record/record.hpp"

namespace nimbusway {
namespace {

// Paths are appended with their own leading slash, so a base ending in "//" must lose both or the
// joined URL would hold empty segments. A text of slashes only becomes empty.
std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string base_url_from_env() {
  // The pointer belongs to the environment and a later change there may invalidate it, hence the
  // copy into a string below.
  const char* raw = std::getenv(kBaseUrlVariable);
  if (raw == nullptr) return kDefaultBaseUrl;
  std::string v(raw);
  if (!base::is_valid_utf8(v)) return kDefaultBaseUrl;
  return v;
}

NimbusWayClient::NimbusWayClient(std::string base_url,
                                 std::shared_ptr<identity::IdentityService> identity,
                                 boost::asio::io_context& io)
    : base_url_(trim_trailing_slashes(std::move(base_url))),
      identity_(std::move(identity)),
      http_(std::make_shared<http::Client>(io)),
      user_agent_(endpoint::user_agent(kProductName)) {}

// The headers of build_request without Authorization.
std::vector<std::pair<std::string, std::string>> NimbusWayClient::default_headers() const {
  std::vector<std::pair<std::string, std::string>> out{{"User-Agent", user_agent_}};
  for (auto& h : app_source_headers()) out.emplace_back(h.name, h.value);
  return out;
}

// Callers must test this result before building a request: an identity failure is mapped to the
// client's own error type and there is no token to send.
boost::asio::awaitable<std::expected<std::string, NimbusWayError>> NimbusWayClient::token() const {
  auto t = co_await identity_->access_token();
  if (!t) co_return std::unexpected(map_call_error(t.error()));
  co_return std::move(*t);
}

http::Request NimbusWayClient::build_request(std::string method, std::string url,
                                             const std::string& token) const {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back({"User-Agent", user_agent_});
  for (auto& h : app_source_headers()) req.headers.push_back(h);
  req.headers.push_back({"Authorization", "Bearer " + token});
  // A default that callers override on the returned request, such as 4 s in get_json and 300 s for
  // streams.
  req.timeout = std::chrono::seconds(120);
  // A redirect comes back as an ordinary reply, which the status check then turns into an error.
  // Following it would repeat the request, token included, at an address that send() has not
  // checked.
  req.max_redirects = 0;
  return req;
}

http::Request NimbusWayClient::build_stream_request(std::string url, const std::string& token,
                                                    const nlohmann::json& body) const {
  // A std::string argument picks the other overload and is sent as it stands, so text that is
  // already JSON is not quoted a second time.
  return build_stream_request(std::move(url), token, record::to_compact(body));
}

http::Request NimbusWayClient::build_stream_request(std::string url, const std::string& token,
                                                    std::string body_text) const {
  // Starts from the common request and then replaces the 120 s time-out, so the assignment below
  // has to come after this call.
  http::Request req = build_request("POST", std::move(url), token);
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "text/event-stream"});
  req.body = std::move(body_text);
  req.timeout = std::chrono::seconds(300);
  return req;
}

boost::asio::awaitable<std::expected<http::Response, NimbusWayError>> NimbusWayClient::send(
    http::Request request, bool name_request_in_error) const {
  std::string prefix;
  if (name_request_in_error) {
    // Built before the request is moved away. The query is cut off: a GET of
    // base/v1/profiles/snapshot?q=PLA is named "GET base/v1/profiles/snapshot: ".
    std::string url = request.url;
    if (auto q = url.find('?'); q != std::string::npos) url.resize(q);
    prefix = request.method + " " + url + ": ";
  }
  // The user's bearer token travels only to https hosts (or a loopback test host).
  if (!http::bearer_allowed(request.url)) {
    // Returned before the HTTP client is involved, so nothing leaves the machine for a refused
    // URL.
    co_return std::unexpected(
        NimbusWayError::http(prefix + "refusing to send the bearer token over a non-https URL"));
  }
  // Where the client collects the body itself, a failure after the head is a failed body read,
  // not a request that could not be sent. A caller that takes the body piece by piece judges
  // that for itself.
  auto head_seen = std::make_shared<bool>(false);
  if (!request.on_body) {
    // The caller's hook is moved into the new one before the assignment replaces it, so it still
    // runs and its answer counts; with no hook the answer is true. The flag is shared, so the hook
    // keeps it alive even apart from this call.
    request.on_head = [head_seen, inner = std::move(request.on_head)](const http::ResponseHead& h) {
      *head_seen = true;
      return inner ? inner(h) : true;
    };
  }
  auto resp = co_await http_->send(std::move(request));
  if (!resp) {
    // With a caller's on_body the flag stays false, so each failure takes the prefixed form below,
    // even one after the head.
    if (*head_seen) {
      co_return std::unexpected(
          NimbusWayError::http("read body: " + error_chain_text(resp.error())));
    }
    co_return std::unexpected(NimbusWayError::http(prefix + error_chain_text(resp.error())));
  }
  co_return std::move(*resp);
}

std::expected<nlohmann::json, NimbusWayError> check_status(const http::Response& response) {
  // The status comes first, so an error page that is not JSON is reported by its status and not as
  // a decoding failure.
  if (auto ok = check_reply_status(response); !ok) return std::unexpected(ok.error());
  auto v = record::parse(response.body);
  if (!v) {
    // The parser's message alone would not show what the service sent, so the body is quoted, cut
    // to a limit of 500.
    return std::unexpected(
        NimbusWayError::decode(v.error().text() + "; body=" + truncate_text(response.body, 500)));
  }
  return std::move(*v);
}

std::expected<PrintRecordsPage, NimbusWayError> check_status_page(const http::Response& response) {
  return read_reply<PrintRecordsPage>(response);
}

std::expected<CloudDevicesResponse, NimbusWayError> check_status_devices(
    const http::Response& response) {
  return read_reply<CloudDevicesResponse>(response);
}

boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> NimbusWayClient::get_json(
    std::string path, std::chrono::milliseconds timeout) const {
  auto t = co_await token();
  if (!t) co_return std::unexpected(t.error());
  http::Request req = build_request("GET", base_url_ + path, *t);
  // Set after build_request, which would otherwise leave its 120 s in place.
  req.timeout = timeout;
  auto resp = co_await send(std::move(req), true);
  if (!resp) co_return std::unexpected(resp.error());
  co_return check_status(*resp);
}

boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> NimbusWayClient::post_json(
    std::string method, std::string path, std::optional<nlohmann::json> body,
    std::optional<std::chrono::milliseconds> timeout) const {
  // With `false`, transport errors carry no method or URL, unlike those of get_json.
  auto resp =
      co_await post_request(std::move(method), std::move(path), std::move(body), timeout, false);
  if (!resp) co_return std::unexpected(resp.error());
  co_return check_status(*resp);
}

boost::asio::awaitable<std::expected<http::Response, NimbusWayError>> NimbusWayClient::post_request(
    std::string method, std::string path, std::optional<nlohmann::json> body,
    std::optional<std::chrono::milliseconds> timeout, bool name_request_in_error) const {
  auto t = co_await token();
  if (!t) co_return std::unexpected(t.error());
  http::Request req = build_request(std::move(method), base_url_ + path, *t);
  // Without a body there is no Content-Type either; a JSON null that is present still counts as a
  // body and is sent.
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = record::to_compact(*body);
  }
  if (timeout) req.timeout = *timeout;
  auto resp = co_await send(std::move(req), name_request_in_error);
  co_return resp;
}

boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> NimbusWayClient::ai_quota()
    const {
  {
    auto result = co_await get_json("/v1/ai/quota", std::chrono::seconds(10));
    co_return result;
  }
}

boost::asio::awaitable<std::expected<PrintRecordsPage, NimbusWayError>>
NimbusWayClient::list_print_records(std::vector<std::string> hashes) const {
  auto t = co_await token();
  if (!t) co_return std::unexpected(t.error());
  std::string joined;
  for (const auto& h : hashes) {
    // The digests travel as one value: "a" and "b" give "a,b". An empty list still makes a
    // request, with an empty value.
    if (!joined.empty()) joined += ',';
    joined += h;
  }
  http::Request req = build_request(
      "GET", base_url_ + "/api/v1/print-records?" + record::form_pair("gcode_sha256", joined), *t);
  req.timeout = std::chrono::seconds(4);
  auto resp = co_await send(std::move(req), true);
  if (!resp) co_return std::unexpected(resp.error());
  // Reads the reply straight into its record, where get_json would return an untyped JSON value.
  co_return check_status_page(*resp);
}

boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>>
NimbusWayClient::get_print_record(std::string id) const {
  {
    // Uses the default 4 s of get_json, whose errors name the request.
    auto result = co_await get_json("/api/v1/print-records/" + id);
    co_return result;
  }
}

boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>>
NimbusWayClient::get_print_analysis(std::string id) const {
  {
    auto result = co_await get_json("/api/v1/print-analyses/" + id);
    co_return result;
  }
}

boost::asio::awaitable<std::expected<CloudDevicesResponse, NimbusWayError>>
NimbusWayClient::list_devices() const {
  auto t = co_await token();
  if (!t) co_return std::unexpected(t.error());
  // No time-out is set here, so the 120 s of build_request applies, unlike the 4 s of the print
  // record calls.
  http::Request req = build_request("GET", base_url_ + "/api/v1/devices", *t);
  auto resp = co_await send(std::move(req), true);
  if (!resp) co_return std::unexpected(resp.error());
  co_return check_status_devices(*resp);
}

}  // namespace nimbusway
