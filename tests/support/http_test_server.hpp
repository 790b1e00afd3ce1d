#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: plain or TLS, keep-alive,
// request bodies with Content-Length or chunked, every request recorded. It answers through one
// of two kinds of handler:
// - a handler returns the whole response, which may wait (a delay, or a gate the test opens),
//   come in chunks with pauses, or be a dropped connection; it runs on the server's thread and
//   must be quick;
// - a script writes through a TestHttpResponder on a thread of its own and may block: it streams
//   as it goes, pauses, hangs, cuts the transfer or waits for the client to leave.
// Counters let a test see what reached the server and what the client dropped.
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
  std::string target;                                        // path and query as sent
  std::string path;                                          // the target up to its '?'
  std::string query;                                         // what follows the '?'
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                          // de-chunked

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The decoded value of a query (or form body) parameter.
  std::optional<std::string> param(std::string_view name) const;
  std::optional<std::string> form(std::string_view name) const;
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

// How a script answers one request: a reply, or a stream, which a cut, a hang or a wait for the
// client may end instead. Each write returns once its bytes are written (or the server stops).
// After a cut, a hang or a wait for the client the connection serves nothing more.
class TestHttpResponder {
 public:
  virtual ~TestHttpResponder() = default;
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

using TestHttpScript = std::function<void(const TestHttpRequest&, TestHttpResponder&)>;

struct TestTlsFiles {
  std::string cert_file;  // PEM chain of the server
  std::string key_file;
};

class HttpTestServer {
 public:
  explicit HttpTestServer(TestHttpHandler handler, std::optional<TestTlsFiles> tls = {});
  explicit HttpTestServer(TestHttpScript script, std::optional<TestTlsFiles> tls = {});
  ~HttpTestServer();
  // Ends serving: scripts that hang or pause return, open connections are shut down, and no
  // handler or script runs after it returns. A fixture whose handlers use its members stops the
  // server before those members go.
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
  void start(std::optional<TestTlsFiles> tls);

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
