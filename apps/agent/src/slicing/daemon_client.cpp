#include "slicing/daemon_client.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/spawn.hpp"
#include "platform/child_process.hpp"
#include "record/json.hpp"

namespace slicing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

// The "error" member of a reply.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::string data;  // when it is text
};

// One waiting call, shared by the caller and the reader. The timer is both the deadline and the
// wake-up: whoever settles the slot sets `value` or `dropped` first and then cancels the timer.
struct Slot {
  explicit Slot(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  // Empty until a reply has come; the inner type then tells a result from an error.
  std::optional<std::expected<nlohmann::json, RpcError>> value;
  bool dropped = false;
};

// The agent's own compact writer: keys ascending, no white space.
std::string compact(const nlohmann::json& v) { return record::to_compact(v); }

// Takes an integer that is not negative, stored signed or unsigned. 5 gives 5, while -1, 5.0 and
// "5" give nothing, so such a reply matches no call.
std::optional<std::uint64_t> reply_id(const nlohmann::json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// The client and both coroutines hold this through a shared_ptr, so the stream stays valid for a
// coroutine that is still finishing after the client is gone.
struct DaemonClient::Impl {
  Impl(asio::any_io_executor ex, Ws stream) : ws(std::move(stream)), notify(ex), event_wake(ex) {}
  Ws ws;
  // Guards `pending` alone. The queue and the plain flags are used without it, so code that
  // touches them must not run at the same time on two threads.
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending;
  base::Broadcast<nlohmann::json> events{256};
  // Starts at 1 because the hello has already used id 0.
  std::atomic<std::uint64_t> next_id{1};
  // Callers only add to this queue and writer_task does the writing, since a WebSocket stream
  // allows one write at a time.
  std::deque<std::string> queue;
  bool writer_done = false;
  bool client_gone = false;
  bool reader_done = false;
  base::async::Notice notify;
  asio::steady_timer event_wake;
};

std::string DaemonClientError::text() const {
  switch (kind) {
    case Kind::Connect: return "could not connect to the daemon: " + detail;
    case Kind::Handshake: return "daemon refused the handshake: " + detail;
    case Kind::Rejected: return fmt::format("daemon rejected {}: {}", method, message);
    case Kind::Closed: return "daemon connection closed while waiting for " + method;
    case Kind::Timeout:
      return fmt::format("daemon did not answer {} within {}s", method, timeout.count());
  }
  return {};
}

namespace {

asio::awaitable<void> writer_task(std::shared_ptr<DaemonClient::Impl> c) {
  for (;;) {
    if (c->queue.empty()) {
      // Looked at only when the queue is empty, so the flag does not end the loop while a text is
      // still queued.
      if (c->client_gone) break;
      co_await c->notify.wait();
      continue;
    }
    // Moved into a local because the buffer given to async_write must stay alive until the write
    // has finished.
    std::string text = std::move(c->queue.front());
    c->queue.pop_front();
    boost::system::error_code ec;
    c->ws.text(true);
    co_await c->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // From here on call() fails at once instead of queuing a text that nobody would send.
  c->writer_done = true;
  c->queue.clear();
}

asio::awaitable<void> reader_task(std::shared_ptr<DaemonClient::Impl> c) {
  for (;;) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!c->ws.got_text()) continue;
    auto msg = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    // A frame that is binary, not JSON or not an object is skipped, and the connection goes on.
    if (msg.is_discarded() || !msg.is_object()) continue;
    if (auto id_it = msg.find("id"); id_it != msg.end()) {
      auto id = reply_id(*id_it);
      if (!id) continue;
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(c->mutex);
        if (auto it = c->pending.find(*id); it != c->pending.end()) {
          // Taking the slot out under the lock settles each id once: a second reply, or one that
          // comes after the call timed out, finds no slot and is ignored.
          slot = it->second;
          c->pending.erase(it);
        }
      }
      if (!slot) continue;
      if (auto err = msg.find("error"); err != msg.end()) {
        // These stand when the error is not an object or lacks a usable member.
        RpcError error{0, "unknown error", {}};
        if (err->is_object()) {
          if (auto cd = err->find("code"); cd != err->end() && cd->is_number_integer()) {
            // An unsigned code above INT64_MAX does not fit the field, so 9223372036854775808
            // leaves the code at 0.
            if (!cd->is_number_unsigned() ||
                cd->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
              error.code = cd->get<std::int64_t>();
            }
          }
          if (auto m = err->find("message"); m != err->end() && m->is_string())
            error.message = m->get<std::string>();
          if (auto d = err->find("data"); d != err->end() && d->is_string())
            error.data = d->get<std::string>();
        }
        slot->value = std::unexpected(std::move(error));
      } else {
        auto r = msg.find("result");
        // A reply with neither an error nor a result counts as a success with a null value.
        slot->value = r == msg.end() ? nlohmann::json() : *r;
      }
      slot->timer.cancel();
      continue;
    }
    if (auto m = msg.find("method");
        m != msg.end() && m->is_string() && m->get<std::string>() == "events.event") {
      auto p = msg.find("params");
      // The event is handed to the subscribers before the wake-up, so a woken waiter finds it
      // there.
      c->events.send(p == msg.end() ? nlohmann::json() : *p);
      c->event_wake.cancel();
    }
  }
  std::map<std::uint64_t, std::shared_ptr<Slot>> dropped;
  {
    std::lock_guard lock(c->mutex);
    // The map is emptied under the lock and the callers are woken outside it, as each may take the
    // same lock.
    dropped.swap(c->pending);
  }
  for (auto& [id, slot] : dropped) {
    slot->dropped = true;
    slot->timer.cancel();
  }
  // Set before the timer is cancelled, so that whoever wakes from wait_event() already sees
  // closed() as true.
  c->reader_done = true;
  c->event_wake.cancel();
}

std::string render_frame(bool binary, const std::string& data) {
  return fmt::format("{} frame ({} bytes)", binary ? "binary" : "text", data.size());
}

}  // namespace

DaemonClient::DaemonClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DaemonClient::~DaemonClient() {
  // The flag must be set before the notice is given, or the writer could wake, find it unset and
  // wait again.
  impl_->client_gone = true;
  impl_->notify.give();
  // Ends the reader too: nobody is left to read for.
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<std::expected<std::unique_ptr<DaemonClient>, DaemonClientError>>
DaemonClient::connect(std::uint16_t port, std::string token) {
  using E = DaemonClientError;
  base::TaskExecutor ex = co_await base::this_task_executor();
  Ws ws(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  co_await beast::get_lowest_layer(ws).async_connect(ep,
                                                     asio::redirect_error(asio::use_awaitable, ec));
  // Failures up to the sending of the hello are reported as Connect, later ones as Handshake.
  if (ec) co_return std::unexpected(E{E::Kind::Connect, ec.message()});
  platform::keep_from_children(beast::get_lowest_layer(ws).socket().native_handle());
  co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/rpc",
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(E{E::Kind::Connect, ec.message()});
  nlohmann::json hello = {
      {"id", 0},
      {"jsonrpc", "2.0"},
      {"method", "hello"},
      {"params",
       {{"client_id", "vantrel-slicer-agent"}, {"protocol_version", "1.0"}, {"token", token}}}};
  std::string text = compact(hello);
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(E{E::Kind::Connect, ec.message()});
  beast::flat_buffer buf;
  // The stream answers pings by itself and reads on; before the hello answer a ping or pong is
  // the wrong reply and must end the read, or a daemon that says nothing more holds it. While
  // the callback runs no operation waits on the socket, so a cancel would reach nothing: closing
  // it fails the stream's next step (the pong or the next read) at once.
  std::optional<std::string> control_frame;
  ws.control_callback(
      [&ws, &control_frame](websocket::frame_type kind, beast::string_view payload) {
        // The first ping or pong is the one reported. A close frame is left alone, as the read
        // itself then ends with an error.
        if (kind == websocket::frame_type::close || control_frame) return;
        control_frame =
            fmt::format("{} frame ({} bytes)",
                        kind == websocket::frame_type::ping ? "ping" : "pong", payload.size());
        beast::get_lowest_layer(ws).close();
      });
  co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  // The callback refers to locals of this function, so it is removed before the stream is moved
  // into Impl.
  ws.control_callback();
  // Checked before `ec`, because closing the socket makes the read fail and that error would hide
  // the real reason.
  if (control_frame) {
    co_return std::unexpected(E{E::Kind::Handshake, "unexpected hello reply: " + *control_frame});
  }
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    co_return std::unexpected(E{E::Kind::Handshake, "daemon closed the socket"});
  }
  if (ec) co_return std::unexpected(E{E::Kind::Handshake, ec.message()});
  std::string reply = beast::buffers_to_string(buf.data());
  if (!ws.got_text()) {
    co_return std::unexpected(
        E{E::Kind::Handshake, "unexpected hello reply: " + render_frame(true, reply)});
  }
  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) {
    co_return std::unexpected(E{E::Kind::Handshake, "unreadable hello reply: not JSON"});
  }
  if (parsed.is_object()) {
    if (auto err = parsed.find("error"); err != parsed.end()) {
      std::string detail = "unknown reason";
      if (err->is_object()) {
        if (auto m = err->find("message"); m != err->end() && m->is_string())
          detail = m->get<std::string>();
      }
      co_return std::unexpected(E{E::Kind::Handshake, detail});
    }
  }
  auto impl = std::make_shared<Impl>(ex, std::move(ws));
  base::spawn(ex, writer_task(impl), asio::detached);
  base::spawn(ex, reader_task(impl), asio::detached);
  co_return std::unique_ptr<DaemonClient>(new DaemonClient(impl));
}

asio::awaitable<std::expected<nlohmann::json, DaemonClientError>> DaemonClient::call(
    std::string method, nlohmann::json params) {
  using E = DaemonClientError;
  auto ex = co_await asio::this_coro::executor;
  // Keeps Impl alive through the wait even if the client object is destroyed meanwhile.
  auto c = impl_;
  std::uint64_t id = c->next_id.fetch_add(1);
  auto slot = std::make_shared<Slot>(ex);
  {
    std::lock_guard lock(c->mutex);
    // Filed before the text is queued, so that even the fastest reply finds its slot.
    c->pending[id] = slot;
  }
  if (c->writer_done) {
    std::lock_guard lock(c->mutex);
    c->pending.erase(id);
    co_return std::unexpected(E{E::Kind::Closed, {}, method});
  }
  nlohmann::json req = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  c->queue.push_back(compact(req));
  c->notify.give();
  // Fixed once outside the loop, so waking early does not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  while (!slot->value && !slot->dropped && std::chrono::steady_clock::now() < deadline) {
    slot->timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Looked at before the timeout, so a reply that arrives right at the deadline is still returned.
  if (slot->value) {
    if (*slot->value) co_return std::move(**slot->value);
    const RpcError& error = slot->value->error();
    co_return std::unexpected(
        E{E::Kind::Rejected, {}, method, error.code, error.message, kCallTimeout, error.data});
  }
  if (slot->dropped) co_return std::unexpected(E{E::Kind::Closed, {}, method});
  {
    std::lock_guard lock(c->mutex);
    // Without this the slot of an unanswered call would stay in the map until the connection ends.
    c->pending.erase(id);
  }
  co_return std::unexpected(E{E::Kind::Timeout, {}, method});
}

base::Receiver<nlohmann::json> DaemonClient::subscribe() { return impl_->events.subscribe(); }

bool DaemonClient::closed() const { return impl_->reader_done; }

// Returns after an event, at the end of reading or after a second, without saying which, so the
// caller has to look at its receiver and closed(). The second also bounds the delay for an event
// that came just before the wait, when there was no waiter to wake. Setting the expiry cancels a
// wait already pending on this timer, so a second waiter wakes the first early.
asio::awaitable<void> DaemonClient::wait_event() {
  if (impl_->reader_done) co_return;
  impl_->event_wake.expires_after(std::chrono::seconds(1));
  boost::system::error_code ec;
  co_await impl_->event_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace slicing
