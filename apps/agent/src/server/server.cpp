#include "server/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "platform/child_process.hpp"
#include "server/connection.hpp"
#include "server/origin.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const base::log::Logger kServerLog{"vantrel_revazi_agent::server"};
constexpr auto kAcceptTuple = asio::as_tuple(asio::use_awaitable);

// The connections that have not said hello yet, from their accept on. Everything of the door runs
// on the acceptor's strand; the connections tell it of their progress by posting there, and it
// ends one by posting to the connection's lane.
class Door;

}  // namespace

struct DoorTicket {
  std::uint64_t id = 0;
  std::weak_ptr<Door> door;
  std::shared_ptr<Link> link;
  // Set on the lane once the place is given back: an end the door decided before is then void.
  bool left = false;
};

namespace {

class Door : public std::enable_shared_from_this<Door> {
 public:
  using time_point = base::Clock::time_point;

  Door(asio::any_io_executor strand, std::shared_ptr<const base::Clock> clock)
      : strand_(std::move(strand)), clock_(std::move(clock)), changed_(strand_) {}

  // On the strand: a place for the connection just accepted, at once. Past kMaxBeforeHello the
  // longest-waiting connections that have had their chance are ended for it; those still within
  // theirs keep their place, and the door is full beyond its count until their chance is over.
  // Nothing once the listener has stopped.
  std::shared_ptr<DoorTicket> admit(std::shared_ptr<Link> link) {
    if (shut_) return nullptr;
    const time_point now = clock_->now();
    auto ticket = std::make_shared<DoorTicket>();
    ticket->id = ++last_id_;
    ticket->door = weak_from_this();
    ticket->link = std::move(link);
    entries_.push_back(Entry{
        .ticket = ticket, .chance_until = now + kFirstChance, .deadline = now + kUpgradeDeadline});
    make_room(now);
    changed_.give();
    return ticket;
  }

  // Ends the connections past their deadline, and those beyond the door's count once their chance
  // is over, until the listener stops. Holds the door meanwhile.
  static asio::awaitable<void> keep(std::shared_ptr<Door> self) { co_await self->keep_deadlines(); }

  asio::awaitable<void> keep_deadlines() {
    using namespace asio::experimental::awaitable_operators;
    while (!shut_) {
      const time_point now = clock_->now();
      time_point next = time_point::max();
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->deadline <= now) {
          end(*it, it->upgraded ? "no hello in time" : "no upgrade in time");
          it = entries_.erase(it);
          continue;
        }
        next = std::min(next, it->deadline);
        ++it;
      }
      make_room(now);
      if (over_count()) {
        for (const Entry& e : entries_) next = std::min(next, e.chance_until);
      }
      if (next == time_point::max()) {
        co_await changed_.wait();
      } else {
        co_await (clock_->sleep_until(next) || changed_.wait());
      }
    }
  }

  // From the connection's lane.
  void post_request_read(std::uint64_t id) {
    post(id, [](Door& door, Entry& e) {
      e.chance_until = door.clock_->now() + kHandshakeChance;
      door.changed_.give();
    });
  }
  void post_upgraded(std::uint64_t id) {
    post(id, [](Door& door, Entry& e) {
      e.upgraded = true;
      const time_point now = door.clock_->now();
      e.chance_until = now + kHelloChance;
      e.deadline = now + kHelloDeadline;
      door.changed_.give();
    });
  }
  void post_leave(std::uint64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] {
      auto it = self->find(id);
      if (it == self->entries_.end()) return;  // ended by the door meanwhile
      self->entries_.erase(it);
    });
  }
  // From any thread: no further admission.
  void post_shut() {
    asio::post(strand_, [self = shared_from_this()] {
      self->shut_ = true;
      self->changed_.give();
    });
  }

 private:
  struct Entry {
    std::shared_ptr<DoorTicket> ticket;
    // Until then no newer connection may take its place.
    time_point chance_until;
    time_point deadline;
    bool upgraded = false;
  };

  bool over_count() const { return entries_.size() > static_cast<std::size_t>(kMaxBeforeHello); }

  // Ends the longest-waiting of those that have had their chance until the door is down to its
  // count.
  void make_room(time_point now) {
    for (auto it = entries_.begin(); over_count() && it != entries_.end();) {
      if (it->chance_until <= now) {
        end(*it, "a newer connection took its place");
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::list<Entry>::iterator find(std::uint64_t id) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [id](const Entry& e) { return e.ticket->id == id; });
  }
  template <class Change>
  void post(std::uint64_t id, Change change) {
    asio::post(strand_, [self = shared_from_this(), id, change] {
      auto it = self->find(id);
      if (it != self->entries_.end()) change(*self, *it);
    });
  }
  // On the lane, through the connection's own stream: a connection that has said hello since, or
  // closed its socket, is left alone.
  void end(const Entry& entry, std::string_view reason) {
    kServerLog.info("rpc connection ended before hello", {{"reason", reason}});
    asio::post(entry.ticket->link->lane, [ticket = entry.ticket] {
      if (!ticket->left) ticket->link->end();
    });
  }

  asio::any_io_executor strand_;
  std::shared_ptr<const base::Clock> clock_;
  std::list<Entry> entries_;  // in the order of their accept
  std::uint64_t last_id_ = 0;
  bool shut_ = false;
  base::async::Notice
      changed_;  // a deadline or a chance may have moved, or the door may be over its count
};

// Every connection the listener has accepted and whose tasks still hold the agent state, so that
// the stop can end them all and wait until none holds it.
class LiveConnections : public std::enable_shared_from_this<LiveConnections> {
 public:
  // The connection's share, carried by every copy of its ServerState; nothing once stopping.
  std::shared_ptr<const void> add(const std::shared_ptr<Link>& link) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return nullptr;
      id = ++last_id_;
      links_.emplace(id, link);
    }
    return std::make_shared<Share>(shared_from_this(), id);
  }
  // Ends every connection through its own stream, on its lane.
  void end_all() {
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const auto& [id, weak] : links_) {
        if (auto link = weak.lock()) links.push_back(std::move(link));
      }
    }
    for (auto& link : links) {
      asio::post(link->lane, [link] { link->end(); });
    }
  }
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [this] { return links_.empty(); });
  }

 private:
  struct Share {
    Share(std::shared_ptr<LiveConnections> of, std::uint64_t number)
        : set(std::move(of)), id(number) {}
    ~Share() { set->remove(id); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    std::shared_ptr<LiveConnections> set;
    std::uint64_t id;
  };

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    links_.erase(id);
    if (links_.empty()) ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, std::weak_ptr<Link>> links_;
  std::uint64_t last_id_ = 0;
  bool stopping_ = false;
};

asio::awaitable<void> send_plain(beast::tcp_stream& stream, unsigned version, http::status status,
                                 std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, kAcceptTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_http(tcp::socket socket, ServerState state, DoorPlace place,
                                 std::shared_ptr<Link> link) {
  beast::tcp_stream stream(std::move(socket));
  StreamOwner owner(link, [&stream] {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  stream.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(30)) /
      state.time_divisor);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAcceptTuple);
  if (ec) co_return;
  const auto& req = parser.get();
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/rpc") {
    co_await send_plain(stream, req.version(), http::status::not_found, "");
    co_return;
  }
  if (req.method() != http::verb::get) {
    co_await send_plain(stream, req.version(), http::status::method_not_allowed, "");
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await send_plain(stream, req.version(), http::status::bad_request,
                        "expected a WebSocket upgrade");
    co_return;
  }
  // The only access control stays the hello token; this keeps web sites in the user's browser
  // from reaching the session at all.
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) {
    origin = std::string_view(it->value().data(), it->value().size());
  }
  if (!origin_allowed(origin)) {
    co_await send_plain(stream, req.version(), http::status::forbidden, "origin not allowed");
    co_return;
  }
  place.request_read();
  co_await upgrade(std::move(stream), parser.release(), std::move(state), std::move(place),
                   std::move(link));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, base::Runtime& runtime,
                                  ServerState state, std::shared_ptr<Door> door,
                                  std::shared_ptr<LiveConnections> live) {
  for (;;) {
    // Each connection lives on a lane of its own choosing: its read, answer and write never hop
    // between threads.
    base::Lane lane = runtime.next_lane();
    auto [ec, socket] = co_await acceptor->async_accept(lane.context(), kAcceptTuple);
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: keep accepting, but don't spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAcceptTuple);
      continue;
    }
    // Replies and notifications are small writes in a row: without this the second waits for
    // the client's delayed acknowledgement of the first (tens of milliseconds).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    platform::keep_from_children(socket.native_handle());
    auto link = std::make_shared<Link>(socket.get_executor());
    ServerState connection_state = state;
    connection_state.connection_share = live->add(link);
    if (!connection_state.connection_share) co_return;  // the agent is stopping
    // Never waits: the accept of the next connection, a window's among them, does not wait
    // behind those that take their time.
    std::shared_ptr<DoorTicket> ticket = door->admit(link);
    if (!ticket) co_return;  // the listener has stopped
    base::spawn(lane,
                serve_http(std::move(socket), std::move(connection_state),
                           DoorPlace(std::move(ticket)), std::move(link)),
                [](std::exception_ptr failure) { log_task_failure("rpc connection", failure); });
  }
}

}  // namespace

DoorPlace& DoorPlace::operator=(DoorPlace&& other) noexcept {
  if (this != &other) {
    leave();
    ticket_ = std::move(other.ticket_);
  }
  return *this;
}

void DoorPlace::request_read() {
  if (!ticket_) return;
  if (auto door = ticket_->door.lock()) door->post_request_read(ticket_->id);
}

void DoorPlace::upgraded() {
  if (!ticket_) return;
  if (auto door = ticket_->door.lock()) door->post_upgraded(ticket_->id);
}

void DoorPlace::leave() {
  if (!ticket_) return;
  ticket_->left = true;
  if (auto door = ticket_->door.lock()) door->post_leave(ticket_->id);
  ticket_.reset();
}

Listener start(base::Runtime& runtime, ServerState state) {
  asio::io_context& io = runtime.io();
  auto strand = asio::make_strand(io);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) platform::keep_from_children(acceptor->native_handle());
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw base::Error("binding the RPC listener on 127.0.0.1",
                      std::make_exception_ptr(boost::system::system_error(ec)));
  }
  std::uint16_t port = acceptor->local_endpoint().port();
  kServerLog.info("agent WS server listening", {{"port", port}});
  auto door = std::make_shared<Door>(strand, state.clock);
  auto live = std::make_shared<LiveConnections>();
  base::spawn(strand, Door::keep(door),
              [](std::exception_ptr failure) { log_task_failure("rpc door", failure); });
  base::spawn(strand, accept_loop(acceptor, runtime, std::move(state), door, live),
              [](std::exception_ptr failure) { log_task_failure("rpc listener", failure); });
  Listener listener;
  listener.port = port;
  listener.shutdown = [acceptor, door, live] {
    door->post_shut();
    live->end_all();
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  };
  listener.wait_ended = [live](std::chrono::milliseconds limit) { return live->wait_ended(limit); };
  return listener;
}

}  // namespace server
