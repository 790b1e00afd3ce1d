#pragma once
// The agent's end of the control channel to one slicing daemon: a WebSocket to 127.0.0.1, the
// hello with the daemon's token, numbered requests matched to their replies (each bounded by
// 60 s), and the daemon's "events.event" notifications for subscribers. Writes no log records.
// All of a client's work runs on the executor it was connected on (use a strand).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/broadcast.hpp"

namespace slicing {

inline constexpr auto kCallTimeout = std::chrono::seconds(60);

struct DaemonClientError {
  enum class Kind { Connect, Handshake, Rejected, Closed, Timeout };
  Kind kind;
  std::string detail;    // Connect, Handshake
  std::string method{};  // Rejected, Closed, Timeout
  std::int64_t code = 0;
  std::string message{};  // Rejected
  std::chrono::seconds timeout = kCallTimeout;
  // Rejected: the daemon's error data when it is text, its account of why (the OS error under a
  // failed write). Meant for the log: text() leaves it out.
  std::string cause{};
  std::string text() const;
};

class DaemonClient {
 public:
  static boost::asio::awaitable<std::expected<std::unique_ptr<DaemonClient>, DaemonClientError>>
  connect(std::uint16_t port, std::string token);
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  boost::asio::awaitable<std::expected<nlohmann::json, DaemonClientError>> call(
      std::string method, nlohmann::json params);
  base::Receiver<nlohmann::json> subscribe();
  // Whether the reader has stopped (the connection ended).
  bool closed() const;
  // Waits until an event may be ready or the connection ended (wakes spuriously at times).
  boost::asio::awaitable<void> wait_event();

  struct Impl;

 private:
  explicit DaemonClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace slicing
