#pragma once
// The WebSocket side of /rpc, in three translation units so that each instantiates only part of
// Beast: the HTTP listener (server.cpp), the handshake (upgrade.cpp) and the frames of an open
// connection (connection.cpp). Server-internal: only server/*.cpp include it.
#include <atomic>
#include <exception>
#include <memory>
#include <source_location>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/server_state.hpp"

namespace server {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The time limits of an /rpc WebSocket: the opening and closing handshakes are bounded; an open
// connection has none, and the agent sends no ping of its own, so an idle client is never dropped.
boost::beast::websocket::stream_base::timeout rpc_timeouts();

// A connection's place among those waiting for their hello (kMaxWaitingForHello of them), held
// from the upgrade until the first good hello or the connection's end.
class HelloPlace {
 public:
  HelloPlace() = default;
  // A place of `waiting`, or an empty one when all are taken.
  static HelloPlace take(const std::shared_ptr<std::atomic<int>>& waiting);
  HelloPlace(HelloPlace&& other) noexcept : waiting_(std::move(other.waiting_)) {}
  HelloPlace& operator=(HelloPlace&& other) noexcept;
  HelloPlace(const HelloPlace&) = delete;
  HelloPlace& operator=(const HelloPlace&) = delete;
  ~HelloPlace() { release(); }

  bool held() const { return waiting_ != nullptr; }
  void release();

 private:
  std::shared_ptr<std::atomic<int>> waiting_;
};

// Completes the WebSocket handshake of `request` on `stream`, then serves the connection.
boost::asio::awaitable<void> upgrade(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> request, ServerState state,
    HelloPlace place);

// Serves an upgraded connection until it ends: one request at a time, replies and notifications
// through one outbound queue.
boost::asio::awaitable<void> serve_websocket(WebSocket ws, ServerState state, HelloPlace place);

// Logs a failed task of the server (its error chain); nothing when it ended normally. The tasks
// meet network errors as codes, so anything but the agent's own errors escaping one is a panic.
void log_task_failure(std::string_view task, std::exception_ptr failure,
                      std::source_location where = std::source_location::current());

}  // namespace server
