#pragma once
// The WebSocket side of /rpc, in three translation units so that each instantiates only part of
// Beast: the HTTP listener (server.cpp), the handshake (upgrade.cpp) and the frames of an open
// connection (connection.cpp). Server-internal: only server/*.cpp include it.
#include <atomic>
#include <exception>
#include <functional>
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

// One accepted connection as the listener sees it, to end it from outside (the door, the stop).
// Whatever owns the socket at the time (the HTTP stream, then the WebSocket) registers how to end
// it through that very object, so an end never reaches a descriptor number that the connection has
// already closed and that may belong to another connection by now. Used on the connection's lane
// only.
struct Link {
  explicit Link(boost::asio::any_io_executor on) : lane(std::move(on)) {}
  boost::asio::any_io_executor lane;
  std::function<void()> end_now;  // ends through the present owner; empty between owners
  bool ended = false;

  // The connection sees the end of its stream and ends as a client's leaving would end it; a
  // socket its owner already closed is left alone. An owner registered later ends at once.
  void end() {
    ended = true;
    if (end_now) end_now();
  }
};

// The present owner of a Link's socket, for the owner's life.
class StreamOwner {
 public:
  StreamOwner(std::shared_ptr<Link> link, std::function<void()> end_now) : link_(std::move(link)) {
    if (!link_) return;
    link_->end_now = std::move(end_now);
    if (link_->ended) link_->end_now();
  }
  ~StreamOwner() {
    if (link_) link_->end_now = nullptr;
  }
  StreamOwner(const StreamOwner&) = delete;
  StreamOwner& operator=(const StreamOwner&) = delete;

 private:
  std::shared_ptr<Link> link_;
};

struct DoorTicket;

// A connection's place among those that have not yet said hello (kMaxBeforeHello of them), taken
// at the accept and held until the first good hello or the connection's end. The listener may end
// the connection while it holds the place: at a deadline, or for a newer connection. Used on the
// connection's lane only.
class DoorPlace {
 public:
  DoorPlace() = default;
  explicit DoorPlace(std::shared_ptr<DoorTicket> ticket) : ticket_(std::move(ticket)) {}
  DoorPlace(DoorPlace&& other) noexcept : ticket_(std::move(other.ticket_)) {}
  DoorPlace& operator=(DoorPlace&& other) noexcept;
  DoorPlace(const DoorPlace&) = delete;
  DoorPlace& operator=(const DoorPlace&) = delete;
  ~DoorPlace() { leave(); }

  bool held() const { return ticket_ != nullptr; }
  // A well-formed upgrade request has been read: the connection gets its time for the handshake.
  void request_read();
  // The WebSocket handshake is complete: the hello deadline runs from now.
  void upgraded();
  // Gives the place back; the listener can no longer end the connection. Before the socket closes.
  void leave();

 private:
  std::shared_ptr<DoorTicket> ticket_;
};

// Completes the WebSocket handshake of `request` on `stream`, then serves the connection.
boost::asio::awaitable<void> upgrade(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> request, ServerState state,
    DoorPlace place, std::shared_ptr<Link> link);

// Serves an upgraded connection until it ends: one request at a time, replies and notifications
// through one outbound queue.
boost::asio::awaitable<void> serve_websocket(WebSocket ws, ServerState state, DoorPlace place,
                                             std::shared_ptr<Link> link);

// Logs a failed task of the server (its error chain); nothing when it ended normally. The tasks
// meet network errors as codes, so anything but the agent's own errors escaping one is a panic.
void log_task_failure(std::string_view task, std::exception_ptr failure,
                      std::source_location where = std::source_location::current());

}  // namespace server
