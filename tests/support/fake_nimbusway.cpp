#include "support/fake_nimbusway.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <list>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace support {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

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

}  // namespace

std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out[decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return out;
}

std::string form_encode(std::string_view value) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::optional<std::string> FakeRequest::param(std::string_view name) const {
  auto f = parse_form(query);
  auto it = f.find(std::string(name));
  if (it == f.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeRequest::form(std::string_view name) const {
  auto f = parse_form(body);
  auto it = f.find(std::string(name));
  if (it == f.end()) return std::nullopt;
  return it->second;
}

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  FakeHandler handler;
  std::vector<FakeRequest> requests;
  // The descriptors of the open connections. Each connection's socket object is its worker's
  // alone (an Asio socket is not safe to use from two threads); stopping shuts the descriptors
  // down, which wakes a worker blocked on one. A worker removes its descriptor, under the mutex,
  // before it closes it, so the number is never another file's by the time it is shut down.
  std::set<int> open_fds;
  std::list<std::thread> workers;

  void close_connection(tcp::socket& socket) {
    boost::system::error_code ec;
    {
      std::lock_guard lock(mutex);
      if (!socket.is_open()) return;
      open_fds.erase(socket.native_handle());
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

namespace {

class SocketResponder : public FakeResponder {
 public:
  SocketResponder(FakeHttpServer::Impl& impl, tcp::socket& socket) : impl_(impl), socket_(socket) {}

  void reply(int status, std::string body, std::string content_type,
             std::vector<std::pair<std::string, std::string>> headers) override {
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Type: " + content_type +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    write(head + body);
    done_ = true;
  }
  void start_stream(int status, std::string content_type) override {
    write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
          "\r\nTransfer-Encoding: chunked\r\nCache-Control: no-cache\r\n\r\n");
  }
  void chunk(std::string_view bytes) override {
    if (bytes.empty()) return;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    write(std::string(size) + std::string(bytes) + "\r\n");
  }
  void end_stream() override {
    write("0\r\n\r\n");
    done_ = true;
  }
  void abort() override {
    impl_.close_connection(socket_);
    done_ = true;
    closed_ = true;
  }
  void hang() override {
    std::unique_lock lock(impl_.mutex);
    impl_.stopped_cv.wait(lock, [&] { return impl_.stopped; });
    closed_ = true;
  }
  void pause(std::chrono::milliseconds d) override {
    std::unique_lock lock(impl_.mutex);
    impl_.stopped_cv.wait_for(lock, d, [&] { return impl_.stopped; });
  }
  bool wait_peer_closed() override {
    char byte = 0;
    boost::system::error_code ec;
    while (!ec) socket_.read_some(asio::buffer(&byte, 1), ec);
    closed_ = true;
    std::lock_guard lock(impl_.mutex);
    return !impl_.stopped;
  }
  bool closed() const { return closed_; }

 private:
  void write(const std::string& data) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(data), ec);
  }
  FakeHttpServer::Impl& impl_;
  tcp::socket& socket_;
  bool done_ = false;
  bool closed_ = false;
};

void serve(FakeHttpServer::Impl& impl, std::shared_ptr<tcp::socket> socket) {
  boost::beast::flat_buffer buffer;
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    bhttp::read(*socket, buffer, parser, ec);
    if (ec) break;
    auto& msg = parser.get();
    FakeRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (auto& f : msg) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!req.headers.count(name)) req.headers[name] = std::string(f.value());
    }
    req.body = msg.body();
    FakeHandler handler;
    {
      std::lock_guard lock(impl.mutex);
      impl.requests.push_back(req);
      handler = impl.handler;
    }
    SocketResponder responder(impl, *socket);
    if (handler) {
      handler(req, responder);
    } else {
      static_cast<FakeResponder&>(responder).reply(404, "{}");
    }
    if (responder.closed() || !msg.keep_alive()) break;
  }
  impl.close_connection(*socket);
}

}  // namespace

FakeHttpServer::FakeHttpServer(FakeHandler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  auto impl = impl_;
  // The acceptor is this thread's alone: stopping wakes its accept with a connection of its own.
  impl_->accept_thread = std::thread([impl] {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(*socket, ec);
      std::lock_guard lock(impl->mutex);
      if (ec || impl->stopped) break;
      socket->set_option(tcp::no_delay(true), ec);
      impl->open_fds.insert(socket->native_handle());
      impl->workers.emplace_back([impl, socket] { serve(*impl, socket); });
    }
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_cv.notify_all();
  // Wake a blocking accept.
  try {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), impl_->port}, ec);
  } catch (...) {
  }
  impl_->accept_thread.join();
  std::list<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }
std::string FakeHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}
std::size_t FakeHttpServer::count(std::string_view prefix) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (auto& r : impl_->requests) n += r.path.starts_with(prefix) ? 1 : 0;
  return n;
}
void FakeHttpServer::set_handler(FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

FakeNimbusWay::FakeNimbusWay()
    : server_([this](const FakeRequest& req, FakeResponder& res) {
        FakeHandler h;
        {
          std::lock_guard lock(mutex_);
          for (auto& [prefix, handler] : routes_) {
            if (req.path.starts_with(prefix)) {
              h = handler;
              break;
            }
          }
        }
        if (h) {
          h(req, res);
        } else {
          res.reply(404, R"({"error":"not_found"})");
        }
      }) {
  // Error reports are taken, feedback acknowledged, unless a test scripts otherwise.
  route("/v1/client-errors", json_reply(202, "{}"));
  route("/v1/feedback", json_reply(200, R"({"id":1,"status":"received"})"));
  route("/v1/profiles", [this](const FakeRequest& req, FakeResponder& res) { catalog(req, res); });
}

FakeNimbusWay::~FakeNimbusWay() = default;

std::vector<FakeRequest> FakeNimbusWay::requests_to(std::string_view prefix) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

void FakeNimbusWay::route(std::string prefix, FakeHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(prefix)] = std::move(handler);
}

FakeHandler FakeNimbusWay::sse(std::vector<std::string> chunks, std::chrono::milliseconds gap) {
  return [chunks = std::move(chunks), gap](const FakeRequest&, FakeResponder& res) {
    res.start_stream(200, "text/event-stream");
    for (auto& c : chunks) {
      res.chunk(c);
      if (gap.count() > 0) res.pause(gap);
    }
    res.end_stream();
  };
}

FakeHandler FakeNimbusWay::json_reply(int status, std::string body,
                                      std::chrono::milliseconds delay) {
  return [status, body = std::move(body), delay](const FakeRequest&, FakeResponder& res) {
    if (delay.count() > 0) res.pause(delay);
    res.reply(status, body);
  };
}

}  // namespace support
