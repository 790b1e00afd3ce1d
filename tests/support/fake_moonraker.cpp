#include "support/fake_moonraker.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What a live WebSocket offers to the scripting side: send a text, close.
struct WsHandle {
  std::function<void(std::string)> send;
  std::function<void()> close;
};

}  // namespace

struct FakeMoonraker::Impl : std::enable_shared_from_this<FakeMoonraker::Impl> {
  Options options;
  asio::io_context io;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::map<std::string, FakeRoute> routes;
  int refuse_status = 0;
  std::optional<json> subscribe_status = json::object();
  std::map<std::string, std::optional<json>> command_replies;
  bool withhold = false;
  std::vector<json> ws_messages;
  std::vector<FakeHttpRequest> http_requests;
  std::vector<std::map<std::string, std::string>> upgrades;
  std::list<std::shared_ptr<WsHandle>> sockets;

  void start() {
    if (!options.cert_pem.empty() && !options.key_pem.empty()) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.cert_pem));
      tls->use_private_key(asio::buffer(options.key_pem), ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(options.host), options.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(shared_from_this()), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
      if (ec) co_return;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(self->io, serve(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    if (self->tls) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *self->tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
      if (ec) co_return;
      co_await serve_stream(self, stream);
    } else {
      beast::tcp_stream stream(std::move(socket));
      co_await serve_stream(self, stream);
    }
  }

  template <class Stream>
  static asio::awaitable<void> serve_stream(std::shared_ptr<Impl> self, Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      auto request = parser.release();
      std::map<std::string, std::string> headers;
      for (const auto& field : request) {
        headers[lower(std::string(field.name_string()))] = std::string(field.value());
      }
      if (websocket::is_upgrade(request)) {
        int refuse;
        {
          std::lock_guard lock(self->mutex);
          self->upgrades.push_back(headers);
          refuse = self->refuse_status;
        }
        if (refuse != 0) {
          bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(refuse), 11};
          res.set(bhttp::field::content_type, "text/plain");
          res.body() = "refused";
          res.keep_alive(false);
          res.prepare_payload();
          co_await bhttp::async_write(stream, res, kTuple);
          co_return;
        }
        websocket::stream<Stream&> ws(stream);
        co_await run_ws(self, ws, std::move(request));
        co_return;
      }
      FakeHttpRequest record;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      record.headers = std::move(headers);
      record.body_size = request.body().size();
      FakeRoute route;
      bool found = false;
      {
        std::lock_guard lock(self->mutex);
        if (self->options.keep_bodies) record.body = request.body();
        self->http_requests.push_back(std::move(record));
        auto it = self->routes.find(std::string(request.method_string()) + " " +
                                    std::string(request.target()));
        if (it != self->routes.end()) {
          route = it->second;
          found = true;
        }
      }
      if (!found) route = FakeRoute{404, R"({"error":{"code":404,"message":"Not Found"}})"};
      if (route.delay.count() > 0) {
        asio::steady_timer t(self->io, route.delay);
        co_await t.async_wait(kTuple);
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(route.status),
                                              request.version()};
      if (!route.content_type.empty()) res.set(bhttp::field::content_type, route.content_type);
      res.keep_alive(request.keep_alive());
      if (request.method() != bhttp::verb::head) res.body() = route.body;
      res.prepare_payload();
      if (request.method() == bhttp::verb::head) {
        res.content_length(route.body.size());
        bhttp::response_serializer<bhttp::string_body> sr(res);
        sr.split(true);
        auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, kTuple);
        if (wec) co_return;
      } else {
        auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
        if (wec) co_return;
      }
      if (!request.keep_alive()) co_return;
    }
  }

  template <class WS>
  static asio::awaitable<void> run_ws(std::shared_ptr<Impl> self, WS& ws,
                                      bhttp::request<bhttp::string_body> request) {
    auto [aec] = co_await ws.async_accept(request, kTuple);
    if (aec) co_return;
    // Writes are queued so that pushes, replies and closes never overlap.
    struct Out {
      std::deque<std::optional<std::string>> queue;  // nullopt: close
      bool writing = false;
      bool dead = false;
    };
    auto out = std::make_shared<Out>();
    auto executor = ws.get_executor();
    auto writer = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak_writer = writer;
    *writer = [&ws, out, weak_writer]() {
      if (out->writing || out->queue.empty() || out->dead) return;
      out->writing = true;
      auto item = std::move(out->queue.front());
      out->queue.pop_front();
      if (!item) {
        out->dead = true;
        ws.async_close(websocket::close_code::normal, [out](beast::error_code) {
          out->writing = false;
        });
        return;
      }
      auto text = std::make_shared<std::string>(std::move(*item));
      ws.text(true);
      ws.async_write(asio::buffer(*text), [out, text, weak_writer](beast::error_code ec, std::size_t) {
        out->writing = false;
        if (ec) {
          out->dead = true;
          return;
        }
        if (auto w = weak_writer.lock()) (*w)();
      });
    };
    auto handle = std::make_shared<WsHandle>();
    handle->send = [executor, out, weak_writer](std::string text) {
      asio::post(executor, [out, weak_writer, text = std::move(text)]() mutable {
        out->queue.push_back(std::move(text));
        if (auto w = weak_writer.lock()) (*w)();
      });
    };
    handle->close = [executor, out, weak_writer]() {
      asio::post(executor, [out, weak_writer]() {
        out->queue.push_back(std::nullopt);
        if (auto w = weak_writer.lock()) (*w)();
      });
    };
    {
      std::lock_guard lock(self->mutex);
      self->sockets.push_back(handle);
    }
    bool withhold;
    {
      std::lock_guard lock(self->mutex);
      withhold = self->withhold;
    }
    beast::flat_buffer buffer;
    bool subscribed = false;
    for (;;) {
      if (withhold && subscribed) {
        // No more reads: pings pile up unanswered. Stay until the peer goes away or a close.
        asio::steady_timer t(executor, std::chrono::milliseconds(20));
        co_await t.async_wait(kTuple);
        if (out->dead) break;
        beast::error_code ec;
        if (!beast::get_lowest_layer(ws).socket().is_open()) break;
        auto avail = beast::get_lowest_layer(ws).socket().available(ec);
        (void)avail;
        if (ec) break;
        continue;
      }
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      json message = json::parse(text, nullptr, false);
      std::optional<json> reply;
      {
        std::lock_guard lock(self->mutex);
        self->ws_messages.push_back(message);
        if (message.is_object() && message.contains("method") && message.contains("id")) {
          std::string method = message["method"].is_string() ? message["method"].get<std::string>() : "";
          if (method == "printer.objects.subscribe") {
            subscribed = true;
            if (self->subscribe_status) {
              reply = json{{"jsonrpc", "2.0"},
                           {"id", message["id"]},
                           {"result", {{"eventtime", 1.0}, {"status", *self->subscribe_status}}}};
            }
          } else {
            auto it = self->command_replies.find(method);
            if (it == self->command_replies.end()) {
              reply = json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", "ok"}};
            } else if (it->second) {
              reply = *it->second;
              (*reply)["jsonrpc"] = "2.0";
              (*reply)["id"] = message["id"];
            }
          }
        }
      }
      if (reply) handle->send(reply->dump());
    }
    {
      std::lock_guard lock(self->mutex);
      self->sockets.remove(handle);
    }
    out->dead = true;
    // Let a pending write finish before the stream goes away.
    while (out->writing) {
      asio::steady_timer t(executor, std::chrono::milliseconds(5));
      co_await t.async_wait(kTuple);
    }
  }
};

FakeMoonraker::FakeMoonraker() : FakeMoonraker(Options{}) {}

FakeMoonraker::FakeMoonraker(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->start();
}

FakeMoonraker::~FakeMoonraker() {
  asio::post(impl_->io, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  close_sockets();
  // Give closes a moment, then stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeMoonraker::port() const { return impl_->port; }
std::string FakeMoonraker::address() const {
  return impl_->options.host + ":" + std::to_string(impl_->port);
}

void FakeMoonraker::route(const std::string& method, const std::string& target, FakeRoute answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[method + " " + target] = std::move(answer);
}
void FakeMoonraker::refuse_upgrade(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
}
void FakeMoonraker::subscribe_status(std::optional<json> status) {
  std::lock_guard lock(impl_->mutex);
  impl_->subscribe_status = std::move(status);
}
void FakeMoonraker::command_reply(const std::string& method, std::optional<json> reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->command_replies[method] = std::move(reply);
}
void FakeMoonraker::withhold_pongs(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->withhold = on;
}

void FakeMoonraker::push(const json& message) {
  std::lock_guard lock(impl_->mutex);
  for (auto& s : impl_->sockets) s->send(message.dump());
}
void FakeMoonraker::close_sockets() {
  std::lock_guard lock(impl_->mutex);
  for (auto& s : impl_->sockets) s->close();
}

std::vector<json> FakeMoonraker::ws_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_messages;
}
std::vector<FakeHttpRequest> FakeMoonraker::http_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->http_requests;
}
std::vector<std::map<std::string, std::string>> FakeMoonraker::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}
int FakeMoonraker::open_sockets() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->sockets.size());
}
int FakeMoonraker::subscribe_count() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(std::count_if(
      impl_->ws_messages.begin(), impl_->ws_messages.end(), [](const json& m) {
        return m.is_object() && m.value("method", "") == "printer.objects.subscribe";
      }));
}

bool FakeMoonraker::wait_until(const std::function<bool(const FakeMoonraker&)>& pred,
                               std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(*this)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred(*this);
}

}  // namespace support
