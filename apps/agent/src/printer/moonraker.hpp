#pragma once
// One printer reached through Moonraker. A MoonrakerAdapter is a cheap handle; copies share the
// printer's connection state: its id, address and auth, its latest status, the command queue of
// its live session and the status broadcast (capacity 64) that the controller relays.
//
// `connect` installs a session task that keeps a WebSocket open to the printer, reconnecting with
// back-off, follows its status and carries the JSON-RPC commands of `request`. It never fails:
// whether the printer is reachable shows in the status. One-off HTTP reads (object queries, the
// control service, the upload) need only the address and auth, not the session. Neither the
// WebSocket nor the HTTP requests ever go through a proxy: the printer is on the user's own
// network.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "printer/auth.hpp"
#include "printer/status.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio
namespace base {
class CallerFile;
}  // namespace base
namespace http {
class Client;
struct Request;
}  // namespace http

namespace printer::moonraker {

// What every adapter runs on: the io context its tasks are spawned on, the clock of its waits,
// the blocking pool of the upload's file work and the HTTP client of its one-off requests.
struct Env {
  boost::asio::io_context* io = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<const base::Clock> clock = base::system_clock();
  std::shared_ptr<http::Client> http;
  // Session tasks still running (the controller waits for them at shutdown).
  std::shared_ptr<std::atomic<int>> live_sessions = std::make_shared<std::atomic<int>>(0);
};

// The session's nominal timings (the clock scales them in tests).
inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kPongTimeout{15};
inline constexpr std::chrono::seconds kStatusSilence{90};
inline constexpr std::chrono::seconds kRequestWait{30};
inline constexpr std::uint64_t kReconnectDelays[] = {1, 2, 5, 10, 20, 30};
inline constexpr std::size_t kCommandQueueCapacity = 32;
inline constexpr std::size_t kStatusCapacity = 64;

// The HTTP base URL of a printer address: "http://" + address (port 7125 added when none is
// given). An address written with a scheme keeps it: https stays https, anything else is http.
std::string base_url(std::string_view address);
// The WebSocket URL: ws:// (wss:// for an https or wss address), "/websocket" unless the address
// carries a path, port 7125 when none is given.
std::string ws_url(std::string_view address);

// The Klipper objects the session follows.
const std::vector<std::string>& subscribed_objects();
// {"jsonrpc","id","method":"printer.objects.subscribe","params":{"objects":{...},"api_key":...}}
nlohmann::json subscribe_request(std::uint64_t id, const std::optional<std::string>& api_key);

// Called with (bytes handed to the HTTP client so far, total); from any thread.
using UploadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// The printer's answer to an upload with a status outside 200 to 299. Its message is
// "upload failed: " + reason(); reason() is the status and the start of the body alone, for
// callers that put their own words before it.
class UploadRefused : public base::Error {
 public:
  explicit UploadRefused(std::string reason)
      : base::Error("upload failed: " + reason), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

class MoonrakerAdapter {
 public:
  // No address, no auth, no session.
  static MoonrakerAdapter create(std::string printer_id, Env env);
  // For one-off HTTP reads: address and auth set, no session.
  static MoonrakerAdapter create_with_auth(std::string printer_id,
                                           std::optional<std::string> address, PrinterAuth auth,
                                           Env env);

  const std::string& printer_id() const;
  // Whether the adapter's session and requests send an API key.
  bool sends_api_key() const;
  // Whether they send the signed-in user's bearer token.
  bool sends_bearer() const;
  // A copy of the current status.
  PrinterStatusEvent snapshot() const;
  // A receiver of the adapter's own status broadcast.
  base::Receiver<PrinterStatusEvent> subscribe() const;

  // Stops an earlier session task, then installs a new one; returns at once.
  void connect(std::string address, PrinterAuth auth);
  // Signals the session task to stop and publishes `disconnected` at once.
  void disconnect();

  // One JSON-RPC call over the session: the result value, or base::Error with one of
  // "adapter is not connected", "ws command queue full (moonraker stalled)", "ws task closed",
  // "Moonraker returned error: ..." (the printer's own answer), "ws session ended" and "ws send
  // failed" (no answer came before the session ended), "ws reply channel closed", "ws request
  // timed out".
  // A command whose caller gave up is never sent.
  boost::asio::awaitable<nlohmann::json> request(std::string method, nlohmann::json params) const;

  boost::asio::awaitable<void> start(std::string file_name) const;
  boost::asio::awaitable<void> pause() const;
  boost::asio::awaitable<void> resume() const;
  boost::asio::awaitable<void> cancel() const;

  // Prepares an authenticated request to base_url(address) + path (nothing is encoded): the URL
  // and the request. Throws "adapter not connected" without an address, and the token
  // provider's failure.
  boost::asio::awaitable<std::pair<std::string, http::Request>> http_request(
      std::chrono::milliseconds timeout, std::string method, std::string path) const;

  // Uploads a G-code file to the "gcodes" root; the SHA-256 of what was sent (lower-case hex).
  boost::asio::awaitable<std::string> upload(std::string local_path, std::string remote_name,
                                             UploadProgress progress = {}) const;
  // The same from a file already open (the one the checks before a submission judged): the body
  // is read from that descriptor, from its start, and the file is never opened by name.
  boost::asio::awaitable<std::string> upload(std::shared_ptr<const base::CallerFile> file,
                                             std::string remote_name,
                                             UploadProgress progress = {}) const;

  const Env& env() const;

  struct Inner;
  explicit MoonrakerAdapter(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<Inner>& inner() const { return inner_; }
  bool operator==(const MoonrakerAdapter& other) const { return inner_ == other.inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace printer::moonraker
