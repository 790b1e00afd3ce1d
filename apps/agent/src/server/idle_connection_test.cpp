#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "server/connection.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The /rpc limits with every finite duration divided by 1000, so that a limit of minutes shows
// within a fraction of a second: an idle time-out of 300 s would ping after 150 ms here and drop
// the client after 300 ms.
websocket::stream_base::timeout scaled_rpc_timeouts() {
  auto limits = rpc_timeouts();
  auto scale = [](auto d) { return d == websocket::stream_base::none() ? d : d / 1000; };
  limits.handshake_timeout = scale(limits.handshake_timeout);
  limits.idle_timeout = scale(limits.idle_timeout);
  return limits;
}

// An echo server on 127.0.0.1 whose one connection runs under the scaled /rpc limits once its
// handshake is done.
class EchoPeer {
 public:
  EchoPeer() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      ws_.emplace(beast::tcp_stream(std::move(socket)));
      ws_->async_accept([this](beast::error_code ec) {
        if (ec) return;
        ws_->set_option(scaled_rpc_timeouts());
        read();
      });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoPeer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void read() {
    ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      ws_->text(true);
      ws_->async_write(buffer_.data(), [this](beast::error_code ec, std::size_t) {
        if (ec) return;
        buffer_.consume(buffer_.size());
        read();
      });
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<WebSocket> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
};

TEST(RpcConnectionLimits, IdleClientIsNeitherPingedNorDropped) {
  EchoPeer peer;
  asio::io_context io;
  websocket::stream<tcp::socket> client(io);
  client.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), peer.port()});
  client.handshake("127.0.0.1", "/rpc");
  std::atomic<int> pings{0};
  client.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });

  // Idle for longer than the scaled idle limit, reading nothing, as a quiet interface would.
  std::this_thread::sleep_for(500ms);

  std::string answer;
  try {
    client.write(asio::buffer(std::string("still here")));
    beast::flat_buffer buffer;
    client.read(buffer);
    answer = beast::buffers_to_string(buffer.data());
  } catch (const beast::system_error& e) {
    ADD_FAILURE() << "the idle connection was dropped: " << e.what();
  }
  EXPECT_EQ(answer, "still here");
  EXPECT_EQ(pings.load(), 0);
}

}  // namespace
}  // namespace server
