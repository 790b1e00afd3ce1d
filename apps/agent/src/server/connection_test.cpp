// The rules of an /rpc connection, against the agent's own listener with stand-in methods: what
// ends with its connection, what runs beside the read loop, what a connection may do before its
// hello, and which pages may open one.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_lines_for_testing.hpp"
#include "base/runtime.hpp"
#include "core/agent_state.hpp"
#include "core/db_test_fixture.hpp"
#include "dispatch/method_table.hpp"
#include "main/state_fixture.hpp"
#include "server/server.hpp"

namespace server::connection_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Only a fault makes a test wait this long: every wait below ends on the event it waits for.
constexpr auto kGiveUp = 20s;

const std::string kToken(64, 'd');

// A blocking client that also sees the agent's control frames.
class Client {
 public:
  explicit Client(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1", "/rpc");
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }
  ~Client() { drop(); }

  void send(std::string_view text) {
    ws_.text(true);
    beast::error_code ignored;  // a connection the agent ended shows in what is read next
    ws_.write(asio::buffer(text.data(), text.size()), ignored);
  }
  // The next message; nothing once the connection has ended.
  std::optional<std::string> recv() {
    start_read();
    if (!run_until([&] { return !reading_; })) return std::nullopt;
    if (read_error_) return std::nullopt;
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
  }
  json call(const json& request) {
    send(request.dump());
    auto text = recv();
    if (!text) return json{{"error", "no reply"}};
    return json::parse(*text);
  }
  void hello() {
    json reply = call({{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "hello"},
                       {"params", {{"token", kToken}, {"client_id", "ui-test"}}}});
    ASSERT_TRUE(reply.contains("result")) << reply;
  }
  // Pings, and waits for the pong while reading on; false when none came.
  bool ping() {
    const int before = pongs_;
    ws_.ping({});
    start_read();
    return run_until([&] { return pongs_ > before || !reading_; }) && pongs_ > before;
  }
  // Whether a message has arrived since the last recv (a read still waits otherwise).
  bool got_message() const { return reading_started_ && !reading_; }
  // A clean close handshake: done once the agent has read the close frame and answered it.
  void close() {
    bool closed = false;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { closed = true; });
    run_until([&] { return closed; });
  }
  // The socket closed with no close frame.
  void drop() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    io_.restart();
    io_.poll();
  }

 private:
  void start_read() {
    if (reading_) return;
    reading_ = true;
    reading_started_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      read_error_ = ec;
      reading_ = false;
    });
  }
  template <class Done>
  bool run_until(Done done, std::chrono::steady_clock::duration limit = kGiveUp) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      io_.restart();
      io_.run_one_for(deadline - now);
    }
    return true;
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool reading_started_ = false;
  beast::error_code read_error_;
  int pongs_ = 0;
};

struct Upgrade {
  int status = 0;
  std::string body;
};

// The answer to an /rpc upgrade carrying `origin` (no header when there is none).
Upgrade upgrade(std::uint16_t port, std::optional<std::string> origin) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin) req.set(http::field::origin, *origin);
  }));
  websocket::response_type res;
  bool done = false;
  ws.async_handshake(res, "127.0.0.1", "/rpc", [&](beast::error_code) { done = true; });
  io.run_for(kGiveUp);
  if (!done) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

std::string request(int id, std::string_view method_text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
         std::string(method_text) + R"(","params":{}})";
}

// The agent's listener with stand-in methods: the four that wait on someone outside the agent
// wait until they are dropped; every other method answers at once with its own name.
class RpcConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = startup::testing::whole_state(dir_.path(), runtime_);
    base::log::set_sink_for_testing(&base::log::LogLines::sink, &log_);
    runtime_.start();
    auto stand_in = [this](std::shared_ptr<core::AgentState>, CallContext, std::string method,
                           json) { return serve(this, std::move(method)); };
    listener_ = start(runtime_, ServerState{.agent = agent_,
                                            .token = std::make_shared<const std::string>(kToken),
                                            .dispatch = stand_in,
                                            .methods = dispatch::method_directory()});
  }
  void TearDown() override {
    listener_.shutdown();
    runtime_.stop();
    runtime_.join();
    base::log::set_sink_for_testing(nullptr, nullptr);
  }

  static asio::awaitable<DispatchResult> serve(RpcConnection* self, std::string method) {
    if (method != "agent.ai.geometrySuggest" && method != "agent.ai.geometryChat" &&
        method != "agent.print.request_confirm" && method != "agent.window.new_project") {
      co_return json{{"method", method}};
    }
    struct Count {
      RpcConnection* self;
      ~Count() { self->count(self->ended_); }
    } count_end{self};
    self->count(self->began_);
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);  // throws once the call is dropped
    co_return json{{"method", method}};
  }
  void count(int& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  // Waits until `counter` reaches `n`.
  bool reaches(const int& counter, int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGiveUp, [&] { return counter >= n; });
  }
  int ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Waits for the log line `message` to have been written `n` times.
  bool logged(const std::string& message, std::size_t n) {
    return log_.wait_for_message(message, n,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kGiveUp));
  }
  std::uint16_t port() const { return listener_.port; }

  db::testing::TempDir dir_;
  base::Runtime runtime_{1, 1, 1};
  std::shared_ptr<core::AgentState> agent_;
  Listener listener_;
  base::log::LogLines log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int began_ = 0;
  int ended_ = 0;
};

// A request sent while a stream runs waits for it, but the socket is still read: the caller's
// leaving, with a close frame or without, ends the stream.
TEST_F(RpcConnection, ACallerLeavingDuringAStreamEndsItAlsoWithARequestWaiting) {
  const struct {
    std::string method;
    bool close_frame;
  } cases[] = {{"agent.ai.geometrySuggest", true},
               {"agent.ai.geometrySuggest", false},
               {"agent.ai.geometryChat", true},
               {"agent.ai.geometryChat", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.close_frame ? " closed" : " dropped"));
    ++n;
    Client client(port());
    client.hello();
    client.send(request(2, c.method));
    ASSERT_TRUE(reaches(began_, n));
    client.send(request(3, "agent.ai.quota"));
    if (c.close_frame) {
      client.close();
    } else {
      client.drop();
    }
    EXPECT_TRUE(reaches(ended_, n)) << "the stream outlived its caller";
  }
}

TEST_F(RpcConnection, PingsAreAnsweredWhileARequestWaitsBehindAStream) {
  Client client(port());
  client.hello();
  client.send(request(2, "agent.ai.geometrySuggest"));
  ASSERT_TRUE(reaches(began_, 1));
  client.send(request(3, "agent.ai.quota"));
  client.send(request(4, "agent.ai.quota"));
  EXPECT_TRUE(client.ping());
  EXPECT_TRUE(client.ping());
  // Both pongs came while the stream still runs and the calls behind it wait.
  EXPECT_EQ(ended(), 0);
  EXPECT_FALSE(client.got_message());
  client.drop();
  EXPECT_TRUE(reaches(ended_, 1));
}

// The connection decides how a call runs on the method the session serves, not on how its text
// writes the name.
TEST_F(RpcConnection, AMethodNameWrittenWithEscapesIsThatMethod) {
  const struct {
    std::string method_text;
    bool waits_for_person;
  } cases[] = {
      {R"(agent.print.request\u005fconfirm)", true}, {R"(agent.window.new\u005Fproject)", true},
      {R"(\u0061gent.print.request_confirm)", true}, {R"(agent.ai.geometry\u0053uggest)", false},
      {R"(agent.ai.geometryCh\u0061t)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method_text);
    ++n;
    Client client(port());
    client.hello();
    client.send(request(2, c.method_text));
    ASSERT_TRUE(reaches(began_, n));
    if (c.waits_for_person) {
      // Beside the read loop: the same connection's next call (the window's answer, say) is
      // served while the question waits.
      EXPECT_EQ(
          client.call(json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "agent.window.answer"}}),
          json::parse(R"({"id":3,"jsonrpc":"2.0","result":{"method":"agent.window.answer"}})"));
    }
    client.drop();
    EXPECT_TRUE(reaches(ended_, n)) << "the call outlived its caller";
  }
}

TEST_F(RpcConnection, BeforeHelloAMessageLargerThanAHelloEndsTheConnection) {
  auto padded = [](std::size_t size) {
    std::string text = R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"token":")" + kToken +
                       R"(","client_id":"ui-)";
    text += std::string(size - text.size() - 3, 'x');
    text += R"("}})";
    EXPECT_EQ(text.size(), size);
    return text;
  };
  {
    // The largest hello still allowed is answered.
    Client client(port());
    client.send(padded(kHelloMessageBytes));
    auto reply = client.recv();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(json::parse(*reply).contains("result")) << *reply;
    // After hello the whole limit applies.
    EXPECT_EQ(client.call(json{{"jsonrpc", "2.0"},
                               {"id", 2},
                               {"method", "agent.x"},
                               {"params", std::string(1 << 20, 'y')}}),
              json::parse(R"({"id":2,"jsonrpc":"2.0","result":{"method":"agent.x"}})"));
  }
  // The agent ends the connection at the frame's header, without taking its body in. (Whether
  // its close frame reaches the client is the WebSocket layer's affair: with much of the body
  // still unread it closes with a reset.)
  for (std::size_t size : {kHelloMessageBytes + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    Client client(port());
    client.send(padded(size));
    EXPECT_EQ(client.recv(), std::nullopt);
  }
  // A message that is no hello at all is held to the same limit.
  Client client(port());
  client.send(request(1, "agent.printer.list" + std::string(kHelloMessageBytes, ' ')));
  EXPECT_EQ(client.recv(), std::nullopt);
  EXPECT_TRUE(logged("agent ws client disconnected", 4));
}

TEST_F(RpcConnection, OnlyAFewConnectionsMayWaitForTheirHello) {
  Client signed_in(port());
  signed_in.hello();
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kMaxWaitingForHello; ++i) waiting.push_back(std::make_unique<Client>(port()));
  auto refused = upgrade(port(), std::nullopt);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many connections waiting for hello");
  // The connections that said hello are served as ever.
  EXPECT_EQ(signed_in.call(json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "agent.x"}}),
            json::parse(R"({"id":5,"jsonrpc":"2.0","result":{"method":"agent.x"}})"));

  // A hello gives its place to the next connection.
  waiting[0]->hello();
  waiting.push_back(std::make_unique<Client>(port()));
  EXPECT_EQ(upgrade(port(), std::nullopt).status, 503);
  // So does a connection that leaves before its hello.
  waiting[1]->drop();
  ASSERT_TRUE(logged("agent ws client disconnected", 1));
  waiting.push_back(std::make_unique<Client>(port()));
  EXPECT_EQ(upgrade(port(), std::nullopt).status, 503);
}

TEST_F(RpcConnection, AnUpgradeFromAWebSiteIsRefused) {
  const struct {
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {std::nullopt, 101},
      {"http://127.0.0.1:" + std::to_string(port()), 101},
      {"http://localhost:5173", 101},
      {"https://[::1]", 101},
      {"http://attacker.example", 403},
      {"https://127.0.0.1.attacker.example", 403},
      {"null", 403},
      {"http://ui.localhost:5173", 101},
      {"app://localhost", 101},
      {"file://", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("no Origin"));
    Upgrade got = upgrade(port(), c.origin);
    EXPECT_EQ(got.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(got.body, "origin not allowed");
    }
  }
}

}  // namespace
}  // namespace server::connection_test
