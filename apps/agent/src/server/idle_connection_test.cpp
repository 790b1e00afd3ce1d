#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "core/db_testing.hpp"
#include "main/state_testing.hpp"
#include "server/server.hpp"
#include "state/agent_state.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Every limit of the /rpc set-up divided by 200: the 30 s for the upgrade request is 150 ms here,
// and an idle limit of five minutes, were there one, would ping after 750 ms and drop the client
// after 1.5 s.
constexpr int kDivisor = 200;

// The agent's own /rpc listener, with no methods behind it.
class AgentListener {
 public:
  AgentListener() : runtime_(1, 1, 1) {
    runtime_.start();
    agent_ = startup::testing::whole_state(dir_.path(), runtime_);
    ServerState state{.agent = agent_,
                      .token = std::make_shared<const std::string>(token()),
                      .dispatch = {},
                      .time_divisor = kDivisor};
    listener_ = start(runtime_, state);
  }
  ~AgentListener() {
    listener_.shutdown();
    runtime_.stop();
    runtime_.join();
  }
  std::uint16_t port() const { return listener_.port; }
  static std::string token() { return std::string(64, 'c'); }

 private:
  db::testing::TempDir dir_;
  base::Runtime runtime_;
  std::shared_ptr<core::AgentState> agent_;
  Listener listener_;
};

// The shrunken limits do reach the agent's set-up: a client that never finishes its upgrade
// request is let go, so the idle client below is idle against the agent's real limits.
TEST(RpcConnectionLimits, AnUnfinishedUpgradeRequestIsDropped) {
  AgentListener agent;
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), agent.port()});
  asio::write(socket, asio::buffer(std::string("GET /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  char byte = 0;
  beast::error_code ec;
  const std::size_t got = socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

TEST(RpcConnectionLimits, AnIdleClientIsNeitherPingedNorDropped) {
  AgentListener agent;
  asio::io_context io;
  websocket::stream<tcp::socket> client(io);
  client.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), agent.port()});
  client.handshake("127.0.0.1", "/rpc");
  std::atomic<int> pings{0};
  client.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  auto call = [&](const json& request) {
    client.text(true);
    client.write(asio::buffer(request.dump()));
    beast::flat_buffer buffer;
    client.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  };
  json hello =
      call(json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "hello"},
                {"params", {{"token", AgentListener::token()}, {"client_id", "ui-idle"}}}});
  ASSERT_TRUE(hello.contains("result")) << hello;

  // Idle for longer than any of the shrunken limits, reading nothing, as a quiet interface would.
  std::this_thread::sleep_for(2s);

  json reply;
  try {
    reply = call(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "agent.nothing"}});
  } catch (const beast::system_error& e) {
    ADD_FAILURE() << "the idle connection was dropped: " << e.what();
  }
  EXPECT_EQ(reply, json::parse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,
                                   "message":"not implemented: agent.nothing"}})"));
  EXPECT_EQ(pings.load(), 0);
}

}  // namespace
}  // namespace server
