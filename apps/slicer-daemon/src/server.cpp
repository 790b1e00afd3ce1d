/*
 * Runs the control channel on one thread: serve accepts a socket, session checks the upgrade
 * request and passes each text frame to an Rpc, and replies come back through a queue that pump
 * writes out in order. Session's result steers the accept loop, since false lets the next client
 * try and true ends serving. A caller makes the TerminationHold before calling serve, which asks
 * it about signals that came before serve's own signal set.
 */
#include "server.hpp"

#include <signal.h>

#include <deque>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/spawn.hpp"

namespace slicer_daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kHelloLimit = std::chrono::seconds(10);

// Shared by the session, the write handlers and the posted sends, so it outlives the session while
// any of those is pending.
struct Connection {
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> out;
  bool writing = false;
  bool closed = false;
  explicit Connection(tcp::socket s) : ws(std::move(s)) {}
};

void pump(const std::shared_ptr<Connection>& c) {
  // A WebSocket stream allows one write at a time, so a text arriving during a write stays queued
  // until the completion handler calls pump again.
  if (c->writing || c->out.empty() || c->closed) return;
  c->writing = true;
  c->ws.text(true);
  // The buffer only points at the text, so the handler holds it until the write is done.
  auto text = std::make_shared<std::string>(std::move(c->out.front()));
  c->out.pop_front();
  c->ws.async_write(asio::buffer(*text), [c, text](beast::error_code ec, std::size_t) {
    c->writing = false;
    if (ec) {
      c->closed = true;
      return;
    }
    pump(c);
  });
}

// Serves one connection; true when it had a good hello.
asio::awaitable<bool> session(tcp::socket socket, const std::string& token,
                              const DaemonPaths& paths) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(socket));
  beast::flat_buffer buffer;
  try {
    beast::get_lowest_layer(conn->ws).expires_after(kHelloLimit);
    http::request<http::string_body> req;
    co_await http::async_read(beast::get_lowest_layer(conn->ws), buffer, req, asio::use_awaitable);
    // A plain HTTP request or another path gets a 404 and false, so it doesn't use up the one
    // served connection.
    if (!websocket::is_upgrade(req) || req.target() != "/rpc") {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "not found\n";
      res.prepare_payload();
      co_await http::async_write(beast::get_lowest_layer(conn->ws), res, asio::use_awaitable);
      co_return false;
    }
    co_await conn->ws.async_accept(req, asio::use_awaitable);
  } catch (const std::exception&) {
    co_return false;
  }
  // Idle connections are fine once greeted; until then the hello limit stands.
  beast::get_lowest_layer(conn->ws).expires_never();
  // Counts afresh after the upgrade: a client may take up to 10 s for the handshake and 10 s more
  // for its hello. Closing the socket fails the pending read, which ends the loop below.
  asio::steady_timer hello_timer(ex, kHelloLimit);
  hello_timer.async_wait([conn](beast::error_code ec) {
    if (!ec) beast::get_lowest_layer(conn->ws).socket().close(ec);
  });
  Rpc rpc(token, paths, [conn, ex](std::string text) {
    // Posting keeps the queue and its flags on the connection's executor, so they need no lock
    // even if Rpc sends from another thread.
    asio::post(ex, [conn, text = std::move(text)]() mutable {
      conn->out.push_back(std::move(text));
      pump(conn);
    });
  });
  bool greeted = false;
  for (;;) {
    beast::flat_buffer in;
    beast::error_code ec;
    co_await conn->ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!conn->ws.got_text()) continue;
    bool keep = rpc.on_text(beast::buffers_to_string(in.data()));
    if (rpc.greeted() && !greeted) {
      greeted = true;
      hello_timer.cancel();
    }
    if (!keep) {
      // Let the refusal go out, then close.
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Set before the close so that texts posted later are not written.
      conn->closed = true;
      conn->ws.next_layer().socket().close(ec);
      break;
    }
  }
  hello_timer.cancel();
  conn->closed = true;
  co_return greeted;
}

}  // namespace

struct TerminationHold::Impl {
  // Only polled: a caught signal just marks `seen`.
  asio::io_context io{1};
  asio::signal_set signals{io, SIGTERM, SIGINT};
  bool seen = false;
};

TerminationHold::TerminationHold() : impl_(std::make_unique<Impl>()) {
  // The raw pointer is enough because the handler runs only inside arrived(), while the Impl is
  // alive.
  impl_->signals.async_wait([impl = impl_.get()](const boost::system::error_code& ec, int) {
    if (!ec) impl->seen = true;
  });
}
TerminationHold::~TerminationHold() = default;

bool TerminationHold::arrived() {
  impl_->io.poll();
  return impl_->seen;
}

int serve(std::uint16_t port, const std::string& token, const DaemonPaths& paths,
          TerminationHold& hold, const std::function<void(std::uint16_t)>& on_listening) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Termination ends the loop; the session's end then stops a running engine and the caller
  // clears the work folder. A termination from before this set existed is the hold's.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) io.stop();
  });
  // Asked only once the set above is registered, so no signal falls between the two.
  if (hold.arrived()) return 0;
  on_listening(acceptor.local_endpoint().port());
  int rc = 0;
  base::spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
          // One client at a time; the first one that says a good hello is the only one served.
          bool served = co_await session(std::move(s), token, paths);
          if (served) break;
        }
        acceptor.close();
        co_return;
      },
      [&](std::exception_ptr e) {
        if (e) rc = 1;
        // The pending signal wait would otherwise keep run() from returning.
        io.stop();
      });
  io.run();
  return rc;
}

}  // namespace slicer_daemon
