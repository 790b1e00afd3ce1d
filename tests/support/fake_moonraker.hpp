#pragma once
// A fake Moonraker for tests and benchmarks: a real HTTP and WebSocket server on 127.0.0.1 (TLS
// when given a certificate) that tests script and read back. It serves the control-service and
// Moonraker HTTP routes a test sets, the /websocket JSON-RPC endpoint with subscribe replies,
// command replies (delayed or hooked), pushes, closes, a refused upgrade, withheld pongs and
// throttled uploads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

struct FakeRoute {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

struct FakeFormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string data;
};

struct FakeHttpRequest {
  std::string method;
  std::string target;                          // path and query as received
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::uint64_t body_size = 0;  // bytes received (all of them when `complete`)
  bool complete = true;         // false: the peer went away before the body ended
  // The parts of a multipart/form-data body (kept bodies only).
  std::vector<FakeFormPart> form() const;
};

// One message of a scripted answer, sent `at` after the command came. The step marked `reply`
// answers the command itself: it goes out with the command's id.
struct FakeScriptStep {
  std::chrono::milliseconds at{0};
  nlohmann::json message;
  bool reply = false;
  // The reply to the connection's latest subscribe instead: it goes out with that subscribe's id
  // (a printer answers a subscribe only once a start sent after it is done).
  bool subscribe_reply = false;
};

class FakeMoonraker {
 public:
  struct Options {
    std::string cert_pem;  // TLS when both are set
    std::string key_pem;
    bool keep_bodies = true;         // false: request bodies are counted, not kept
    std::string host = "127.0.0.1";  // another address only inside a test's own namespace
    std::uint16_t port = 0;          // 0: any free port
  };
  FakeMoonraker();
  explicit FakeMoonraker(Options options);
  ~FakeMoonraker();
  FakeMoonraker(const FakeMoonraker&) = delete;
  FakeMoonraker& operator=(const FakeMoonraker&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "<host>:<port>"

  // HTTP: the answer to "METHOD target" (exact, query included). Unset routes answer 404.
  void route(const std::string& method, const std::string& target, FakeRoute answer);
  // WebSocket upgrade answered with this status instead (0: accept).
  void refuse_upgrade(int status);
  // The `status` of every subscribe reply; nullopt: subscribes get no reply at all.
  void subscribe_status(std::optional<nlohmann::json> status);
  // The next subscribes are answered by these, one each in their order ({"result": ...} or
  // {"error": ...}, given the subscribe's id), before subscribe_status answers again.
  void subscribe_replies(std::vector<nlohmann::json> replies);
  // The reply to a command method: {"result": ...} or {"error": {...}}; nullopt: no reply.
  void command_reply(const std::string& method, std::optional<nlohmann::json> reply);
  // Answers to `method` wait this long (the reply itself is set by command_reply).
  void command_delay(const std::string& method, std::chrono::milliseconds delay);
  // Runs `hook` with each `method` message received (on the fake's thread, before its answer is
  // sent); a hook may push statuses, e.g. a print that starts when asked.
  void on_command(const std::string& method, std::function<void(const nlohmann::json&)> hook);
  // Runs `hook` each time "METHOD target" (exact) has been received, before its answer is sent
  // (on the fake's thread): something that must happen at that very step of the peer's work.
  void on_request(const std::string& method, const std::string& target, std::function<void()> hook);
  // The next `method` messages are answered by these scripts, one script per message in their
  // order, instead of the reply and delay set above (a hook still runs); later messages are
  // answered as before.
  void command_scripts(const std::string& method, std::vector<std::vector<FakeScriptStep>> scripts);
  // Request bodies are read at most this fast (bytes per second); 0: as fast as they come.
  void throttle_uploads(std::uint64_t bytes_per_second);
  // The next request body stops being read once its first bytes have come: `on_first_bytes`
  // runs then (on the fake's thread) and answers whether the body stays unread for good (true:
  // the printer stalls) or is read on (false).
  void hold_next_upload(std::function<bool()> on_first_bytes);
  // New connections stop reading after the first subscribe, so pings get no pong.
  void withhold_pongs(bool on);

  // Sends a text frame to every open WebSocket.
  void push(const nlohmann::json& message);
  // Pushes notify_status_update with this status (e.g. {"print_stats": {"state": "printing"}}).
  void push_status(const nlohmann::json& status);
  // Closes every open WebSocket (close frame, then the socket).
  void close_sockets();

  // Read back.
  std::vector<nlohmann::json> ws_messages() const;
  std::vector<FakeHttpRequest> http_requests() const;
  std::vector<std::map<std::string, std::string>> upgrades() const;
  int open_sockets() const;
  // Waits until `pred` holds for the messages seen so far (polling); false on time-out.
  bool wait_until(const std::function<bool(const FakeMoonraker&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Number of subscribe requests received so far.
  int subscribe_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace support
