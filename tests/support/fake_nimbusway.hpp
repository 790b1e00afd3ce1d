#pragma once
// The NimbusWay service on 127.0.0.1 for tests and benchmarks, over the HTTP test server's
// scripts: each route scriptable, every request recorded.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_test_server.hpp"

namespace support {

// The NimbusWay service's routes, each scriptable: a fixed reply by default, or a handler.
class FakeNimbusWay {
 public:
  FakeNimbusWay();
  ~FakeNimbusWay();
  std::string base_url() const { return server_.url(""); }  // "http://127.0.0.1:<port>"
  HttpTestServer& server() { return server_; }
  std::vector<TestHttpRequest> requests() const { return server_.received(); }
  // Requests whose path begins with the prefix.
  std::vector<TestHttpRequest> requests_to(std::string_view prefix) const;
  // Replaces the answer of requests whose path begins with `prefix` (longest prefix wins).
  void route(std::string prefix, TestHttpScript handler);
  // An event stream: `frames` written as separate chunks, `gap` apart.
  static TestHttpScript sse(std::vector<std::string> chunks,
                            std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  static TestHttpScript json_reply(int status, std::string body,
                                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Assistant turns (POST /v1/ai/assistant-turn): each reply answers one model request, the last
  // one every further request.
  void script_turns(std::vector<TestHttpScript> replies);
  // One streamed model reply of tool calls {name, arguments text}, with ids c1, c2, ...; `done`
  // is the data of its done frame.
  static TestHttpScript tool_calls_reply(
      const std::vector<std::pair<std::string, std::string>>& calls,
      const std::string& done = R"({"finish_reason":"tool_calls"})");
  static std::string tool_call_frame(const std::string& id, const std::string& name,
                                     const std::string& arguments);
  static std::string done_frame(const std::string& finish_reason);
  static std::string delta_frame(const std::string& text);

  // The profile catalog (routes under /v1/profiles, paths matched as sent, still encoded): the
  // snapshot body, whole packages by id, asset bytes by package, preset and kind. A rating
  // answers its stars back; a publication answers {uuid "pub-1", key "pub.<name>", scope
  // "filament", name}. Unknown packages and assets get 404.
  void set_catalog_snapshot(std::string body);
  void put_catalog_package(const std::string& uuid, std::string body);
  void put_catalog_asset(const std::string& package, const std::string& preset,
                         const std::string& kind, std::string bytes);

 private:
  void catalog(const TestHttpRequest& req, TestHttpResponder& res);

  mutable std::mutex mutex_;
  std::map<std::string, TestHttpScript, std::greater<>> routes_;
  std::string catalog_snapshot_ = R"({"version":1,"packages":[]})";
  std::map<std::string, std::string> catalog_packages_;
  std::map<std::string, std::string> catalog_assets_;
  HttpTestServer server_;
};

}  // namespace support
