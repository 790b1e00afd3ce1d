/*
 * Runs a small HTTP/1.1 server on the loopback address, with or without TLS, and makes the
 * certificates for it with openssl. One thread runs the io_context: an accept loop starts a
 * coroutine for each connection, which parses requests, records them and has them answered. A
 * handler is called on that thread, while a script gets a thread of its own and passes its writes
 * back to the coroutine as orders, one at a time. One mutex guards what the threads share, and one
 * condition variable wakes the scripts when an order is done or the server stops. Stopping ends
 * the io thread first and joins the script threads after it.
 */
#include "support/http_test_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "platform/child_process.hpp"

namespace support {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Results come back as tuples that start with the error code, so a failed read or write is a value
// to test and not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A header's blanks, and at its end what a CRLF line leaves.
constexpr base::AsciiSet kBlankOrCr{" \t\r"};

std::string_view trim(std::string_view s) {
  return base::trim_ascii_right(base::trim_ascii_left(s, base::kAsciiBlank), kBlankOrCr);
}

// The overloads let the templates below reach the TCP socket under either kind of stream.
tcp::socket& raw_socket(tcp::socket& s) { return s; }
tcp::socket& raw_socket(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Decodes application/x-www-form-urlencoded pairs.
std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // "a=1&b&a=2" gives a = "2" and b = "": the last value of a name wins, and a name without '='
    // is present but empty.
    out[decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> form_value(std::string_view text, std::string_view name) {
  auto pairs = parse_form(text);
  auto it = pairs.find(std::string(name));
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

// The status line and headers of `resp`, framed by Content-Length or, for a chunked one, by
// Transfer-Encoding.
std::string response_head(const TestHttpResponse& resp, bool chunked) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, resp.reason);
  bool has_length = false;
  for (const auto& [n, v] : resp.headers) {
    // A Content-Length given by the test is kept and no second one is added, so a test can
    // announce a length that differs from the body's.
    has_length = has_length || base::ascii_iequals(n, "Content-Length");
    out += fmt::format("{}: {}\r\n", n, v);
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!has_length) {
    out += fmt::format("Content-Length: {}\r\n", resp.body.size());
  }
  out += "\r\n";
  return out;
}

// The size is in hex: 26 bytes are announced as "1a". An empty piece would produce exactly
// `kLastChunk` and end the body, so callers skip empty pieces.
std::string chunk_frame(std::string_view piece) {
  return fmt::format("{:x}\r\n", piece.size()) + std::string(piece) + "\r\n";
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

std::optional<std::string> TestHttpRequest::header(std::string_view name) const {
  // The first header of that name wins, whatever its case.
  for (const auto& [n, v] : headers) {
    if (base::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> TestHttpRequest::param(std::string_view name) const {
  return form_value(query, name);
}

std::optional<std::string> TestHttpRequest::form(std::string_view name) const {
  return form_value(body, name);
}

// State shared by the server's thread, the script threads and the test's thread. The counters are
// atomic so that a test can poll them without the mutex.
struct HttpTestServer::Impl {
  // What a script asks of its connection. The connection's coroutine carries each order out on
  // the server's thread (an Asio socket is not safe to use from two threads) while the script
  // waits for it to be done.
  enum class Order { none, write, cut, watch, finish };
  // A mailbox with room for one order. The script waits for each order before it gives the next,
  // so no queue is needed. Script thread and coroutine share ownership, as either may be the last
  // to let go.
  struct ScriptCall {
    explicit ScriptCall(const asio::any_io_executor& ex)
        : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // cancelled when an order comes
    // Under Impl::mutex.
    Order order = Order::none;
    std::string bytes;
    // `done` says the order was dealt with, `ok` that it worked: a write to a client that has gone
    // sets `done` but not `ok`.
    bool done = false;
    bool ok = false;
  };
  struct Worker {
    std::thread thread;
    bool finished = false;  // under Impl::mutex
  };
  class Responder;

  // Declared before the io_context so that they outlive the coroutine frames it destroys.
  TestHttpHandler handler;
  // Set by one of the two constructors; when it is empty, `serve` calls `handler` instead.
  TestHttpScript script;
  std::atomic<std::size_t> connections{0}, in_flight{0}, dropped{0};
  mutable std::mutex mutex;
  std::condition_variable changed;  // an order done, or stopping
  std::vector<TestHttpRequest> seen;
  bool stopping = false;
  // The descriptors of the open connections: stopping shuts them down from the caller's thread.
  // A connection removes its descriptor, under the mutex, before it closes it, so the number is
  // never another file's by the time it is shut down.
  std::set<int> open_fds;
  // A list, because each thread keeps a reference to its own entry while others are added and
  // removed.
  std::list<Worker> workers;
  std::uint16_t port = 0;
  // Nothing sets it back, so once the gate is open later responses pass straight through.
  bool gate_open = false;  // server thread only
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  // Does not expire by itself; cancelling it releases everyone who waits on it.
  asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
  std::thread thread;

  struct InFlight {
    Impl* self;
    // Counting by scope lowers the count on every way out, also when a suspended coroutine is
    // destroyed.
    explicit InFlight(Impl* s) : self(s) { ++self->in_flight; }
    ~InFlight() { --self->in_flight; }
  };

  void close_connection(tcp::socket& socket) {
    boost::system::error_code ec;
    {
      std::lock_guard lock(mutex);
      // A cut connection is closed a second time when its coroutine ends; this makes the second
      // call do nothing.
      if (!socket.is_open()) return;
      open_fds.erase(socket.native_handle());
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  // Closes the connection when its coroutine ends, however it ends.
  struct Closing {
    Impl* self;
    tcp::socket& socket;
    ~Closing() { self->close_connection(socket); }
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // An accept error ends the loop, and no further connections are taken.
      if (ec) co_return;
      ++connections;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // a stream's pieces go as they are written
      {
        std::lock_guard lock(mutex);
        // Moving the socket into the coroutine keeps its descriptor, so the number recorded here
        // stays right until `close_connection` removes it.
        open_fds.insert(socket.native_handle());
      }
      if (tls) {
        base::spawn(asio::make_strand(io), serve_tls(std::move(socket)), asio::detached);
      } else {
        base::spawn(asio::make_strand(io), serve_plain(std::move(socket)), asio::detached);
      }
    }
  }

  // The socket is taken by value, so the coroutine's frame owns it as long as the connection is
  // served.
  asio::awaitable<void> serve_plain(tcp::socket socket) {
    Closing closing{this, socket};
    co_await serve(socket);
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // Declared after `stream` so that it runs while the stream still exists. It refers to the
    // inner layer because `socket` has been moved from.
    Closing closing{this, stream.next_layer()};
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    // A failed handshake counts as a connection but not as a dropped one, and no request is
    // recorded.
    if (ec) co_return;
    co_await serve(stream);
  }

  // Waits `delay` (or for the gate) unless the client closes the connection first; returns
  // whether the client is still there.
  asio::awaitable<bool> hold(tcp::socket& socket, std::chrono::milliseconds delay,
                             bool wait_for_gate) {
    asio::steady_timer timer(io);
    for (;;) {
      // The gate comes first; the delay starts in full once it is open.
      const bool waiting_gate = wait_for_gate && !gate_open;
      if (!waiting_gate && delay.count() <= 0) co_return true;
      auto started = std::chrono::steady_clock::now();
      std::variant<std::tuple<boost::system::error_code>, std::tuple<boost::system::error_code>>
          which;
      if (waiting_gate) {
        which =
            co_await (gate.async_wait(kTuple) || socket.async_wait(tcp::socket::wait_read, kTuple));
      } else {
        timer.expires_after(delay);
        which = co_await (timer.async_wait(kTuple) ||
                          socket.async_wait(tcp::socket::wait_read, kTuple));
      }
      // The `||` gives the index of the wait that finished first and cancels the other. Index 0 is
      // the timer or the gate, index 1 a readable socket.
      if (which.index() == 0) {
        if (!waiting_gate) co_return true;
        continue;  // the gate opened (its timer was cancelled)
      }
      char byte;
      // A result of 0 means the client has closed its side. MSG_PEEK leaves a waiting byte for the
      // TLS layer or the next request, and MSG_DONTWAIT keeps the server's only thread from
      // blocking.
      if (::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        ++dropped;
        co_return false;
      }
      if (!waiting_gate) {
        // Only the rest is waited for: if bytes arrive 20 ms into a delay of 50, 30 ms remain.
        delay -= std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
      }
      // Readable but not closed (a TLS alert, pipelined bytes): keep waiting, a little later.
      asio::steady_timer pause(io, std::chrono::milliseconds(1));
      // The peeked byte is still unread, so the socket would be readable again at once and the
      // loop would spin without this pause.
      co_await pause.async_wait(kTuple);
    }
  }

  // Sends the handler's whole response; returns whether the connection may serve another
  // request.
  template <class Stream>
  asio::awaitable<bool> answer(Stream& stream, const TestHttpRequest& req) {
    TestHttpResponse resp;
    try {
      // Runs on the server's thread, so a handler that blocks holds up every connection. `delay`
      // and `wait_for_gate` make one response late without that.
      resp = handler(req);
    } catch (const std::exception& e) {
      resp = TestHttpResponse{};
      resp.status = 500;
      resp.body = e.what();
    }
    // Tested before the hold, so neither delay nor gate applies, and the close is not counted as
    // dropped by the client.
    if (resp.close_without_reply) co_return false;
    if (!co_await hold(raw_socket(stream), resp.delay, resp.wait_for_gate)) co_return false;

    // Any chunks make the response chunked, and `body` is then not sent.
    const bool chunked = !resp.chunks.empty();
    std::string out = response_head(resp, chunked);
    // HTTP allows no body in these cases; one sent anyway would be read as the start of the next
    // response.
    const bool send_body = req.method != "HEAD" && resp.status != 204 && resp.status != 304;
    if (send_body && !chunked) out += resp.body;
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kTuple); ec) {
      ++dropped;
      co_return false;
    }
    if (send_body && chunked) {
      for (std::size_t i = 0; i < resp.chunks.size(); ++i) {
        // The first piece goes out right after the head; the delay falls between pieces.
        if (i > 0 && resp.chunk_delay.count() > 0) {
          if (!co_await hold(raw_socket(stream), resp.chunk_delay, false)) co_return false;
        }
        const auto& piece = resp.chunks[i];
        // The delay before an empty piece has already passed, so such a piece lengthens a pause
        // without ending the body.
        if (piece.empty()) continue;
        std::string chunk = chunk_frame(piece);
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), kTuple); ec) {
          ++dropped;
          co_return false;
        }
      }
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kLastChunk), kTuple); ec) {
        ++dropped;
        co_return false;
      }
    }
    co_return true;
  }

  // Lets the script run on a thread of its own and carries out its orders; returns whether the
  // connection may serve another request.
  template <class Stream>
  asio::awaitable<bool> run_script(Stream& stream, const TestHttpRequest& req) {
    // The timer uses this connection's executor, on which `give` also posts its cancel, so the two
    // do not touch it at once.
    auto call = std::make_shared<ScriptCall>(co_await asio::this_coro::executor);
    start_worker(call, req);
    // Once false, later writes fail without touching the stream, and the connection serves no
    // further request.
    bool open = true;
    std::string scratch(4096, '\0');
    for (;;) {
      Order order = Order::none;
      std::string bytes;
      {
        // The order is taken out under the lock and carried out without it: the mutex must not be
        // held across a co_await, as other coroutines on this thread need it too.
        std::lock_guard lock(mutex);
        order = call->order;
        bytes = std::move(call->bytes);
      }
      if (order == Order::none) {
        co_await call->wake.async_wait(kTuple);
        // The wake-up carries no order itself, so the loop goes back to read the mailbox.
        continue;
      }
      if (order == Order::finish) co_return open;
      bool ok = false;
      if (order == Order::write && open) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
        ok = !ec;
        if (ec) {
          ++dropped;
          open = false;
        }
      } else if (order == Order::cut) {
        // The TCP socket is closed as it is, with no last chunk and no TLS goodbye, so the client
        // sees the response break off.
        close_connection(raw_socket(stream));
        open = false;
        ok = true;
      } else if (order == Order::watch) {
        // Reads and discards until the client closes or the connection fails, so a further request
        // sent meanwhile is lost.
        for (;;) {
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
          if (ec) break;
        }
        open = false;
        ok = true;
      }
      {
        std::lock_guard lock(mutex);
        // Cleared together with `done`, while the script still waits, so a newer order cannot be
        // wiped out and this one is not carried out twice.
        call->order = Order::none;
        call->done = true;
        call->ok = ok;
      }
      changed.notify_all();
    }
  }

  // Defined further down because it needs the complete `Responder`.
  void start_worker(const std::shared_ptr<ScriptCall>& call, const TestHttpRequest& req);
  // Hands an order to the connection and waits until it is carried out or the server stops;
  // returns whether it was carried out.
  bool give(const std::shared_ptr<ScriptCall>& call, Order order, std::string bytes = {});

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Keeps what was read beyond the current request, so that the next one on the same connection
    // starts with it.
    std::string buf;
    char tmp[16 * 1024];
    auto fill = [&]() -> asio::awaitable<bool> {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(tmp), kTuple);
      if (ec) co_return false;
      buf.append(tmp, n);
      co_return true;
    };
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!co_await fill()) co_return;
      }
      TestHttpRequest req;
      // A view into `buf`: everything needed from it must be copied before the erase below.
      std::string_view head(buf.data(), end);
      auto line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.rfind(' ');
      // Two separate spaces are required. In "GET /a HTTP/1.1" they are at 3 and 6, so the target
      // is the 2 characters from 4, "/a".
      if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
      req.method = std::string(first.substr(0, sp1));
      req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      const auto q = req.target.find('?');
      // Path and query are stored undecoded; `param` decodes the query when asked.
      req.path = req.target.substr(0, q);
      req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
      std::string_view rest =
          line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
      }
      buf.erase(0, end + 4);
      if (auto te = req.header("Transfer-Encoding"); te && base::ascii_iequals(*te, "chunked")) {
        for (;;) {
          std::size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos) {
            if (!co_await fill()) co_return;
          }
          // The size line is hex, so "1a" means 26. Parsing stops at the first other character,
          // which skips an extension after ';'.
          std::size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
          buf.erase(0, le + 2);
          // The 2 extra bytes are the CRLF after the data. The chunk of size 0 has one too, and it
          // must be consumed before the next request is parsed.
          while (buf.size() < size + 2) {
            if (!co_await fill()) co_return;
          }
          req.body.append(buf, 0, size);
          buf.erase(0, size + 2);
          if (size == 0) break;
        }
      } else if (auto cl = req.header("Content-Length")) {
        std::size_t size = std::stoull(*cl);
        while (buf.size() < size) {
          if (!co_await fill()) co_return;
        }
        req.body = buf.substr(0, size);
        buf.erase(0, size);
      }

      // Counts from the moment the request is complete until its answer is finished, that is, to
      // the end of this pass.
      InFlight counted(this);
      {
        std::lock_guard lock(mutex);
        // Recorded before it is answered, so `received` already shows a request that is held at
        // the gate.
        seen.push_back(req);
      }
      const bool again = script ? co_await run_script(stream, req) : co_await answer(stream, req);
      if (!again) co_return;
      if (auto c = req.header("Connection"); c && base::ascii_iequals(*c, "close")) co_return;
    }
  }
};

// A script's responder: every write becomes an order to the connection's coroutine.
class HttpTestServer::Impl::Responder : public TestHttpResponder {
 public:
  // The plain reference to `Impl` holds because `stop` joins the script threads before the
  // destructor releases it.
  Responder(Impl& impl, std::shared_ptr<ScriptCall> call, std::string method)
      : impl_(impl), call_(std::move(call)), method_(std::move(method)) {}

  void reply(int status, std::string body, std::string content_type,
             std::vector<std::pair<std::string, std::string>> headers) override {
    TestHttpResponse resp{.status = status, .body = std::move(body)};
    resp.headers.emplace_back("Content-Type", std::move(content_type));
    for (auto& h : headers) resp.headers.push_back(std::move(h));
    std::string out = response_head(resp, false);
    if (method_ != "HEAD" && status != 204 && status != 304) out += resp.body;
    // Head and body go out as one order, so a complete reply needs a single wait.
    write(std::move(out));
  }
  void start_stream(int status, std::string content_type) override {
    // Announces chunked framing, so the body must follow through `chunk` and be closed by
    // `end_stream`.
    TestHttpResponse resp{.status = status};
    resp.headers = {{"Content-Type", std::move(content_type)}, {"Cache-Control", "no-cache"}};
    write(response_head(resp, true));
  }
  void chunk(std::string_view bytes) override {
    if (!bytes.empty()) write(chunk_frame(bytes));
  }
  void end_stream() override { write(std::string(kLastChunk)); }
  void abort() override { impl_.give(call_, Order::cut); }
  void hang() override {
    // Sends nothing and leaves the connection open until the server stops. The wait releases the
    // mutex, so other connections go on.
    std::unique_lock lock(impl_.mutex);
    impl_.changed.wait(lock, [&] { return impl_.stopping; });
  }
  void pause(std::chrono::milliseconds d) override {
    std::unique_lock lock(impl_.mutex);
    // The condition variable is also notified for other scripts' orders; the predicate keeps those
    // from cutting the pause short, and only stopping does.
    impl_.changed.wait_for(lock, d, [&] { return impl_.stopping; });
  }
  // False when the server stops before the client has closed.
  bool wait_peer_closed() override { return impl_.give(call_, Order::watch); }

 private:
  void write(std::string bytes) { impl_.give(call_, Order::write, std::move(bytes)); }

  Impl& impl_;
  std::shared_ptr<ScriptCall> call_;
  std::string method_;
};

bool HttpTestServer::Impl::give(const std::shared_ptr<ScriptCall>& call, Order order,
                                std::string bytes) {
  std::unique_lock lock(mutex);
  // Once the server is stopping nobody may be left to carry out an order, so waiting for one could
  // last forever.
  if (stopping) return false;
  call->order = order;
  call->bytes = std::move(bytes);
  call->done = false;
  // Posted after the order is in place: a coroutine that found no order is waiting by then.
  asio::post(call->wake.get_executor(), [call] { call->wake.cancel(); });
  // The coroutine returns on `finish` without setting `done`, so there is nothing to wait for.
  if (order == Order::finish) return true;
  changed.wait(lock, [&] { return call->done || stopping; });
  // `done` is tested as well because a stop can end the wait with the order still pending.
  return call->done && call->ok;
}

void HttpTestServer::Impl::start_worker(const std::shared_ptr<ScriptCall>& call,
                                        const TestHttpRequest& req) {
  std::list<Worker> ended;
  {
    std::lock_guard lock(mutex);
    // A long run makes a thread for each request: the ended ones are joined as new ones start.
    for (auto it = workers.begin(); it != workers.end();) {
      // Taken before the splice, after which `it` belongs to the other list.
      auto next = std::next(it);
      if (it->finished) ended.splice(ended.end(), workers, it);
      it = next;
    }
    auto& worker = workers.emplace_back();
    // Started under the mutex, so `worker.thread` is assigned before the new thread can mark
    // itself finished. `call` and `req` are copied, so the thread does not depend on the
    // coroutine's frame.
    worker.thread = std::thread([this, call, req, &worker] {
      Responder responder(*this, call, req.method);
      try {
        script(req, responder);
      } catch (const std::exception& e) {
        responder.reply(500, e.what(), "text/plain", {});
      }
      // Comes after the script's last write and frees the connection for its next request.
      give(call, Order::finish);
      std::lock_guard lock(mutex);
      worker.finished = true;
    });
  }
  // Each has set `finished` as the last thing it did.
  for (auto& w : ended) w.thread.join();
}

HttpTestServer::HttpTestServer(TestHttpHandler handler, std::optional<TestTlsFiles> tls)
    : impl_(std::make_shared<Impl>()) {
  // Set before `start`, as the server's thread may call it at once.
  impl_->handler = std::move(handler);
  start(std::move(tls));
}

HttpTestServer::HttpTestServer(TestHttpScript script, std::optional<TestTlsFiles> tls)
    : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  start(std::move(tls));
}
void HttpTestServer::start(std::optional<TestTlsFiles> tls) {
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert_file);
    impl_->tls->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so servers in parallel tests do not collide; the
  // actual number is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(512);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because `run` returns at once when it has no work.
  base::spawn(asio::make_strand(impl_->io), impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  stop();
  impl_.reset();  // the io_context destroys the connections' frames while the counters live
}

void HttpTestServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // The coroutines will not run again to close their sockets, so this is what tells clients that
    // the connection is over.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  // Coroutines that are still suspended stay so until the io_context is destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The server's thread is gone: the acceptor is this thread's now, and no script starts.
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // Taken out of the shared list so that the joins below run without the mutex, which each
    // script thread needs to finish. `stop` returns once every script has returned; a second call
    // finds nothing left to join.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
}

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", port(), path);
}

std::size_t HttpTestServer::connections() const { return impl_->connections; }
std::size_t HttpTestServer::in_flight() const { return impl_->in_flight; }
std::size_t HttpTestServer::dropped_by_client() const { return impl_->dropped; }

std::vector<TestHttpRequest> HttpTestServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void HttpTestServer::open_gate() {
  // Posted because the flag and the timer belong to the server's thread, so the gate may still be
  // closed when this returns. The flag is set before the cancel, so those it wakes find the gate
  // open.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->gate_open = true;
    impl->gate.cancel();
  });
}

bool HttpTestServer::wait_until(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a
  // timeout of 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TestPki make_test_pki(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestPki pki{(dir / "ca.pem").string(), (dir / "server.pem").string(),
              (dir / "server.key").string()};
  const auto d = dir.string();
  {
    std::FILE* f = std::fopen((dir / "ext.cnf").c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + d + "/ext.cnf");
    // The names cover the address that `url` uses, so a client that trusts the CA can verify the
    // host.
    std::fputs(
        "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
        "extendedKeyUsage=serverAuth\n",
        f);
    std::fclose(f);
  }
  // -nodes leaves the keys unencrypted, so the server loads its key without a passphrase.
  const std::string curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: the CA and the server's request must exist before the last command signs
  // one with the other.
  const std::string cmds[] = {
      fmt::format("openssl req -x509 {} -keyout '{}/ca.key' -out '{}' -days 2 -subj '/CN=Test CA'"
                  " -addext basicConstraints=critical,CA:TRUE"
                  " -addext keyUsage=critical,keyCertSign,cRLSign",
                  curve, d, pki.ca_file),
      fmt::format("openssl req {} -keyout '{}' -out '{}/server.csr' -subj '/CN=127.0.0.1'", curve,
                  pki.key_file, d),
      fmt::format("openssl x509 -req -in '{}/server.csr' -CA '{}' -CAkey '{}/ca.key'"
                  " -CAcreateserial -out '{}' -days 2 -extfile '{}/ext.cnf'",
                  d, pki.ca_file, d, pki.cert_file, d),
  };
  for (const auto& cmd : cmds) {
    auto ran = platform::run_child({.argv = {"sh", "-c", cmd},
                                    .out = platform::ChildStream::null(),
                                    .err = platform::ChildStream::null()});
    // Output is discarded, so the exception names the failed command but not openssl's reason.
    if (!ran || !platform::exited_cleanly(*ran)) {
      throw std::runtime_error("openssl failed: " + cmd);
    }
  }
  return pki;
}

}  // namespace support
