#pragma once
// A blocking WebSocket client for tests and benchmarks, speaking to 127.0.0.1 only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support {

class WsClient {
 public:
  // Connects to ws://127.0.0.1:<port><path>; throws std::runtime_error when it cannot. Reads
  // give up after `timeout` so that a missing reply fails a test instead of hanging it.
  explicit WsClient(std::uint16_t port, std::string path = "/rpc",
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send(std::string_view text);
  void send_binary(std::string_view bytes);
  // The next text message; nothing when the peer closed or the read timed out.
  std::optional<std::string> recv();
  // Sends a request and returns its reply, parsed; for a request with an id, notifications that
  // arrive first are passed over.
  nlohmann::json call(const nlohmann::json& request);
  // A clean close handshake.
  void close();
  // From another thread: ends a read that waits, and with it the connection.
  void interrupt();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends one raw HTTP/1.1 request to 127.0.0.1:<port> and returns the status code of the answer.
int http_status(std::uint16_t port, std::string_view method, std::string_view target);

}  // namespace support
