#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: plain or TLS, keep-alive,
// bodies with Content-Length or chunked, responses that wait (a delay, or a gate the test opens),
// stream in pieces, or drop the connection. It runs on its own thread; the handler runs there too
// and must be quick. Counters let a test see what reached the server and what the client dropped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct TestHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                          // de-chunked

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct TestHttpResponse {
  int status = 200;
  std::string reason = "Whatever";  // the status line's text; clients must not rely on it
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};                        // sent with Content-Length (unless a header sets one)
  std::vector<std::string> chunks{};         // when not empty: sent chunked, one chunk per piece
  std::chrono::milliseconds delay{0};        // before the head
  std::chrono::milliseconds chunk_delay{0};  // between chunks
  bool wait_for_gate = false;                // hold the head until HttpTestServer::open_gate()
  bool close_without_reply = false;          // read the request, then close the connection
};

using TestHttpHandler = std::function<TestHttpResponse(const TestHttpRequest&)>;

struct TestTlsFiles {
  std::string cert_file;  // PEM chain of the server
  std::string key_file;
};

class HttpTestServer {
 public:
  explicit HttpTestServer(TestHttpHandler handler, std::optional<TestTlsFiles> tls = {});
  ~HttpTestServer();
  // Ends serving and waits for the serving thread; a handler never runs after it returns.
  void stop();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(std::string_view path = "/") const;

  std::size_t connections() const;  // accepted so far
  std::size_t in_flight() const;    // requests read whose response is not complete
  // Connections the client closed while the server still waited or wrote a response.
  std::size_t dropped_by_client() const;
  std::vector<TestHttpRequest> received() const;  // every request read so far

  // Lets every response that waits for the gate (and every later one) go.
  void open_gate();

  // Polls `condition` until it holds or `timeout` passes; returns whether it held.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A test CA and a server certificate (for 127.0.0.1, ::1 and localhost) signed by it, made with the
// openssl command in `dir`.
struct TestPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  TestTlsFiles server() const { return {cert_file, key_file}; }
};
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace support
