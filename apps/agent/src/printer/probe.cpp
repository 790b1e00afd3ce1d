/*
 * Tries out a Moonraker address or a camera URL with short requests through send_http and folds
 * each outcome into a flat JSON object. printer_result and camera_result build these objects, so
 * success and failure carry the same keys, with null for what is not known. Both coroutines hold
 * env by reference, so it must outlive the awaited call.
 */
#include "printer/probe.hpp"

#include "printer/http_send.hpp"
#include "record/json.hpp"

namespace printer::probe {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

json printer_result(bool ok, json klippy, json version, json status, bool requires_auth,
                    json error) {
  return json{{"ok", ok},
              {"klippy_state", std::move(klippy)},
              {"software_version", std::move(version)},
              {"http_status", std::move(status)},
              {"requires_auth", requires_auth},
              {"error", std::move(error)}};
}

json camera_result(bool ok, json content_type, json status, json error) {
  return json{{"ok", ok},
              {"content_type", std::move(content_type)},
              {"http_status", std::move(status)},
              {"error", std::move(error)}};
}

// A server may answer with unexpected types: a non-object, a missing key or a non-string such as
// {"klippy_state": 5} all give null.
json text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? *it : json();
}

}  // namespace

asio::awaitable<json> probe_printer(const moonraker::Env& env, std::string address,
                                    std::optional<std::string> api_key) {
  http::Request request;
  request.url = moonraker::base_url(address) + "/server/info";
  request.timeout = std::chrono::seconds(5);
  // An empty key counts as no key, so no blank header is sent.
  if (api_key && !api_key->empty()) request.headers.push_back({"X-Api-Key", *api_key});
  auto response = co_await send_http(env, std::move(request));
  if (!response) {
    co_return printer_result(false, nullptr, nullptr, nullptr, false,
                             "network: " + response.error().message);
  }
  const int status = response->status;
  // Tested before the general range check because it is the one outcome that sets requires_auth; a
  // 403 falls through to the plain HTTP error below.
  if (status == 401) {
    co_return printer_result(false, nullptr, nullptr, 401, true,
                             "Moonraker requires an API key for this client");
  }
  if (status < 200 || status > 299) {
    co_return printer_result(
        false, nullptr, nullptr, status, false,
        "HTTP " + http::status_text(status) + ": " + first_chars(response->body, 200));
  }
  auto parsed = record::parse(response->body);
  if (!parsed) {
    co_return printer_result(false, nullptr, nullptr, status, false,
                             "non-json body: " + parsed.error().text());
  }
  // A 2xx answer with a JSON body counts as ok even without "result"; the state and version are
  // then null.
  json result = parsed->is_object() && parsed->contains("result") ? (*parsed)["result"] : json();
  co_return printer_result(true, text_member(result, "klippy_state"),
                           text_member(result, "moonraker_version"), status, false, nullptr);
}

asio::awaitable<json> probe_camera(const moonraker::Env& env, std::string url) {
  http::Request head;
  head.method = "HEAD";
  head.url = url;
  head.timeout = std::chrono::seconds(3);
  auto response = co_await send_http(env, std::move(head));
  // Only a failed request or a 405 leads to the GET. Another status, such as 404, is reported
  // straight from the HEAD. Each request has its own 3 s limit, so both together can take about 6
  // s.
  if (!response || response->status == 405) {
    http::Request get;
    get.url = url;
    get.timeout = std::chrono::seconds(3);
    get.headers.push_back({"Range", "bytes=0-0"});
    // A camera may stream for ever and ignore the range: the head is all that counts.
    auto captured = std::make_shared<std::optional<http::ResponseHead>>();
    // The callback and this coroutine share the captured head through the pointer. Returning false
    // ends the transfer once the head is in, which comes back as an Aborted error.
    get.on_head = [captured](const http::ResponseHead& h) {
      *captured = h;
      return false;
    };
    response = co_await send_http(env, std::move(get));
    // Aborted with a captured head is the expected end of the GET, so it is turned into a normal
    // response with an empty body. Without a head it stays a network error.
    if (!response && response.error().kind == http::ErrorKind::Aborted && *captured) {
      http::Response r;
      static_cast<http::ResponseHead&>(r) = **captured;
      response = std::move(r);
    }
    if (!response) {
      co_return camera_result(false, nullptr, nullptr, "network: " + response.error().message);
    }
  }
  const int status = response->status;
  // A camera that honours the range answers 206, which passes as well as a 200.
  const bool ok = status >= 200 && status <= 299;
  auto type = response->header("Content-Type");
  // A missing or unreadable type is reported as null and does not change ok.
  json content_type = type && readable_header(*type) ? json(std::string(*type)) : json();
  co_return camera_result(ok, std::move(content_type), status,
                          ok ? json() : json("HTTP " + http::status_text(status)));
}

}  // namespace printer::probe
