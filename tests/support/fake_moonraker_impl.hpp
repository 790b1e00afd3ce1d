#pragma once
// The fake Moonraker's shared state and the entry points of its plain and TLS connection
// handlers. Private to tests/support/fake_moonraker*.cpp (Asio, no Beast).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_moonraker.hpp"

namespace base {
class AnyStream;
}  // namespace base

namespace support {
namespace fake_moonraker {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using base::AnyStream;  // base/any_stream.hpp

// What a live WebSocket offers to the scripting side: send a text, close.
struct WsHandle {
  std::function<void(std::string)> send;
  std::function<void()> close;
};

// A scripted answer to one WebSocket message: the text to send (if any), after a delay.
struct WsAnswer {
  std::optional<json> reply;
  std::chrono::milliseconds delay{0};
  // Or a script of messages, with the id its reply step gets.
  std::vector<FakeScriptStep> script;
  json id;
  // The id of the subscribe this message was, if it was one.
  json subscribe_id;
  // The message itself, recorded once its answer is on its way.
  json message;
};

}  // namespace fake_moonraker

struct FakeMoonraker::Impl : std::enable_shared_from_this<FakeMoonraker::Impl> {
  Options options;
  boost::asio::io_context io;
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::map<std::string, FakeRoute> routes;
  int refuse_status = 0;
  std::optional<nlohmann::json> subscribe_status = nlohmann::json::object();
  std::deque<nlohmann::json> subscribe_replies;
  std::map<std::string, std::optional<nlohmann::json>> command_replies;
  std::map<std::string, std::chrono::milliseconds> command_delays;
  std::map<std::string, std::function<void(const nlohmann::json&)>> command_hooks;
  std::map<std::string, std::function<void()>> request_hooks;  // by "METHOD target"
  std::map<std::string, std::deque<std::vector<FakeScriptStep>>> command_scripts;
  std::uint64_t upload_rate = 0;  // bytes per second of request bodies; 0: unthrottled
  bool withhold = false;
  std::function<bool()> hold_upload;  // hold_next_upload's hook, taken by the next body
  std::vector<nlohmann::json> ws_messages;
  std::vector<FakeHttpRequest> http_requests;
  std::vector<std::map<std::string, std::string>> upgrades;
  std::list<std::shared_ptr<fake_moonraker::WsHandle>> sockets;
  // Raised, with mutex held, at each change a test waits for (a message, a request, an upgrade,
  // a socket opened or closed), so that wait_until wakes for the change itself.
  std::uint64_t changes = 0;
  mutable std::condition_variable changed;
  void note_change() {
    ++changes;
    changed.notify_all();
  }

  void start();
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);

  // Records a WebSocket message and answers it as scripted (fake_moonraker_replies.cpp).
  // `subscribed` is set when the message was a subscribe.
  fake_moonraker::WsAnswer answer_ws(const std::string& text, bool& subscribed);
  // Records a message and wakes the tests waiting on the fake, once its answer is on its way:
  // a test that has seen a message never sends ahead of its answer.
  void note_answered(nlohmann::json message);
  // Records a finished (or cut) HTTP request and picks its scripted route.
  FakeRoute answer_http(FakeHttpRequest record);
  // The throttle of request bodies, read once per request.
  std::uint64_t body_rate() const;
  bool withhold_pongs() const;
  // Whether the body whose first bytes just came stays unread (hold_next_upload), once.
  bool hold_this_upload();
  // Registers an open WebSocket for pushes and closes; returns a remover.
  void add_socket(std::shared_ptr<fake_moonraker::WsHandle> handle);
  void remove_socket(const std::shared_ptr<fake_moonraker::WsHandle>& handle);
  // A refused upgrade's status (0: accept), recording the upgrade's headers.
  int note_upgrade(std::map<std::string, std::string> headers);
};

namespace fake_moonraker {
// One accepted connection, plain or TLS (fake_moonraker_plain.cpp, fake_moonraker_tls.cpp).
asio::awaitable<void> serve_plain(std::shared_ptr<FakeMoonraker::Impl> self, tcp::socket socket);
asio::awaitable<void> serve_tls(std::shared_ptr<FakeMoonraker::Impl> self, tcp::socket socket);
// One accepted connection over its stream: HTTP requests, and the WebSocket endpoint after an
// upgrade (fake_moonraker_serve.cpp).
asio::awaitable<void> serve_any(std::shared_ptr<FakeMoonraker::Impl> self, AnyStream& stream);
std::string lower(std::string s);
}  // namespace fake_moonraker

}  // namespace support
