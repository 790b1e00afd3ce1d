#pragma once
// Small real HTTP servers on 127.0.0.1 for tests and benchmarks: a scripted server whose handler
// answers each request (whole replies, chunked streams with pauses, hangs), recording every
// request it saw. The NimbusWay fake and the identity provider fake are built on it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The decoded value of a query (or form body) parameter.
  std::optional<std::string> param(std::string_view name) const;
  std::optional<std::string> form(std::string_view name) const;
};

// Decodes application/x-www-form-urlencoded pairs.
std::map<std::string, std::string> parse_form(std::string_view text);
std::string form_encode(std::string_view value);

// How one request is answered; the handler calls exactly one of reply, stream or hang.
class FakeResponder {
 public:
  virtual ~FakeResponder() = default;
  virtual void reply(int status, std::string body, std::string content_type = "application/json",
                     std::vector<std::pair<std::string, std::string>> headers = {}) = 0;
  // A chunked reply: the head now, then each chunk written as it comes.
  virtual void start_stream(int status, std::string content_type) = 0;
  virtual void chunk(std::string_view bytes) = 0;
  virtual void end_stream() = 0;
  // Closes the connection without ending a stream (a cut transfer).
  virtual void abort() = 0;
  // Waits while the server runs (a peer that never answers).
  virtual void hang() = 0;
  virtual void pause(std::chrono::milliseconds d) = 0;
  // Waits until the client closes the connection (true) or the server stops (false); what the
  // client sends meanwhile is read and dropped.
  virtual bool wait_peer_closed() = 0;
};

using FakeHandler = std::function<void(const FakeRequest&, FakeResponder&)>;

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHandler handler);
  ~FakeHttpServer();  // stops
  // Hanging handlers return, connections close, and every handler has returned when it does;
  // a fixture whose handlers use its members stops the server before those members go.
  void stop();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<FakeRequest> requests() const;
  std::size_t count(std::string_view path_prefix) const;
  void set_handler(FakeHandler handler);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The NimbusWay service's routes, each scriptable: a fixed reply by default, or a handler.
class FakeNimbusWay {
 public:
  FakeNimbusWay();
  ~FakeNimbusWay();
  std::string base_url() const { return server_.base_url(); }
  FakeHttpServer& server() { return server_; }
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // Requests whose path begins with the prefix.
  std::vector<FakeRequest> requests_to(std::string_view prefix) const;
  // Replaces the answer of requests whose path begins with `prefix` (longest prefix wins).
  void route(std::string prefix, FakeHandler handler);
  // An event stream: `frames` written as separate chunks, `gap` apart.
  static FakeHandler sse(std::vector<std::string> chunks,
                         std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  static FakeHandler json_reply(int status, std::string body,
                                std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Assistant turns (POST /v1/ai/assistant-turn): each reply answers one model request, the last
  // one every further request.
  void script_turns(std::vector<FakeHandler> replies);
  // One streamed model reply of tool calls {name, arguments text}, with ids c1, c2, ...; `done`
  // is the data of its done frame.
  static FakeHandler tool_calls_reply(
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
  void catalog(const FakeRequest& req, FakeResponder& res);

  mutable std::mutex mutex_;
  std::map<std::string, FakeHandler, std::greater<>> routes_;
  std::string catalog_snapshot_ = R"({"version":1,"packages":[]})";
  std::map<std::string, std::string> catalog_packages_;
  std::map<std::string, std::string> catalog_assets_;
  FakeHttpServer server_;
};

}  // namespace support
