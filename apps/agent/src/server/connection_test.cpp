// The rules of an /rpc connection, against the agent's own listener with stand-in methods: what
// ends with its connection, what runs beside the read loop, what a connection may do before its
// hello, how far a client that does not read may fall behind, and which pages may open one.
#include "server/connection.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_lines_testing.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "core/db_testing.hpp"
#include "dispatch/method_table.hpp"
#include "main/state_testing.hpp"
#include "server/server.hpp"
#include "state/agent_state.hpp"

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

// Time that moves only when the test moves it. A wait ends once the clock has been moved past its
// point; the waits of the listener run on its strand, each woken on its own executor.
class ManualClock final : public base::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(duration by) {
    std::vector<std::pair<asio::any_io_executor, std::uint64_t>> woken;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      for (const auto& [id, sleeper] : sleepers_) woken.emplace_back(sleeper.executor, id);
    }
    for (const auto& [executor, id] : woken) {
      asio::post(executor, [this, id = id] {
        std::lock_guard lock(mutex_);
        if (auto it = sleepers_.find(id); it != sleepers_.end()) it->second.timer->cancel();
      });
    }
  }
  asio::awaitable<void> sleep_until(time_point until) const override {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, time_point::max());
    for (;;) {
      // Also gone when the waiting coroutine is destroyed unfinished, as its runtime stops.
      struct Registration {
        const ManualClock* clock;
        std::uint64_t id = 0;
        ~Registration() {
          std::lock_guard lock(clock->mutex_);
          clock->sleepers_.erase(id);
        }
      } registration{this};
      {
        std::lock_guard lock(mutex_);
        if (now_ >= until) co_return;
        registration.id = ++last_id_;
        sleepers_.emplace(registration.id, Sleeper{executor, &timer});
      }
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) co_return;
    }
  }

 private:
  struct Sleeper {
    asio::any_io_executor executor;
    asio::steady_timer* timer;
  };
  mutable std::mutex mutex_;
  time_point now_{};
  mutable std::uint64_t last_id_ = 0;
  mutable std::map<std::uint64_t, Sleeper> sleepers_;
};

// A blocking client that also sees the agent's control frames. With `receive_buffer` it asks the
// kernel for so small a receive buffer, so that a client that stops reading is soon full.
class Client {
 public:
  explicit Client(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) : ws_(io_) {
    ws_.next_layer().open(tcp::v4());
    if (receive_buffer) {
      ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    }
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
  void hello() { ASSERT_TRUE(try_hello()); }
  bool try_hello() {
    json reply = call({{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "hello"},
                       {"params", {{"token", kToken}, {"client_id", "ui-test"}}}});
    EXPECT_TRUE(reply.contains("result")) << reply;
    return reply.contains("result");
  }
  // Whether the agent still serves this connection: a call before hello is answered.
  bool served() {
    return call(json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "agent.x"}}) ==
           json::parse(R"({"error":{"code":-32001,"message":"not authenticated"},"id":9,
                           "jsonrpc":"2.0"})");
  }
  // Whether the agent has ended the connection: the next read sees the end (not a message).
  bool ended() {
    start_read();
    return run_until([&] { return !reading_; }) && read_error_;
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

// The agent's listener with stand-in methods: those that wait on someone outside the agent
// wait until they are dropped; every other method answers at once with its own name.
class RpcConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = startup::testing::whole_state(dir_.path(), runtime_);
    base::log::set_sink_for_testing(&base::log::LogLines::sink, &log_);
    runtime_.start();
    auto stand_in = [this](std::shared_ptr<core::AgentState>, CallContext, std::string method,
                           json params) {
      return serve(this, std::move(method), std::move(params));
    };
    listener_ = start(runtime_, ServerState{.agent = agent_,
                                            .token = std::make_shared<const std::string>(kToken),
                                            .dispatch = stand_in,
                                            .methods = dispatch::method_directory(),
                                            .clock = server_clock()});
  }
  // The listener's time: the test's own, unless a test needs time to pass by itself.
  virtual std::shared_ptr<const base::Clock> server_clock() { return clock_; }
  void TearDown() override {
    listener_.shutdown();
    runtime_.stop();
    runtime_.join();
    base::log::set_sink_for_testing(nullptr, nullptr);
  }

  static asio::awaitable<DispatchResult> serve(RpcConnection* self, std::string method,
                                               json params) {
    if (method == "agent.big") {
      // A small request with a large reply: {"bytes": n} of padding.
      self->big_calls_.fetch_add(1);
      co_return json{{"method", method}, {"pad", std::string(params.at("bytes"), 'p')}};
    }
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

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  db::testing::TempDir dir_;
  base::Runtime runtime_{1, 1, 1};
  std::shared_ptr<core::AgentState> agent_;
  Listener listener_;
  base::log::LogLines log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int began_ = 0;
  int ended_ = 0;
  std::atomic<int> big_calls_{0};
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

// A TCP connection to the agent that sends `text` and then nothing.
struct RawConnection {
  RawConnection(std::uint16_t port, std::string_view text) : socket(io) {
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    if (!text.empty()) asio::write(socket, asio::buffer(text.data(), text.size()));
  }
  // Whether the agent has ended it: the next read sees the end of the stream.
  bool ended() {
    char byte = 0;
    beast::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  asio::io_context io;
  tcp::socket socket;
};

std::size_t ends_logged(base::log::LogLines& log, std::string_view reason) {
  std::size_t n = 0;
  for (const auto& line : log.with_message("rpc connection ended before hello")) {
    if (line["fields"]["reason"] == reason) ++n;
  }
  return n;
}

// Nobody keeps a place before hello for long: a connection that has not finished its upgrade, or
// not said hello, by its deadline is ended, whatever it sent meanwhile.
TEST_F(RpcConnection, AConnectionIsEndedThatHasNotSaidHelloByItsDeadline) {
  RawConnection idle(port(), "");
  RawConnection half_request(port(), "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Client silent(port());
  Client wrong_token(port());
  EXPECT_EQ(wrong_token.call(json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "hello"},
                                  {"params", {{"token", std::string(64, '0')}}}}),
            json::parse(R"({"error":{"code":-32001,"message":"invalid token"},"id":1,
                            "jsonrpc":"2.0"})"));
  Client calling(port());
  EXPECT_TRUE(calling.served());
  Client greeted(port());
  greeted.hello();

  clock_->advance(std::max(kUpgradeDeadline, kHelloDeadline));
  EXPECT_TRUE(idle.ended());
  EXPECT_TRUE(half_request.ended());
  EXPECT_TRUE(silent.ended());
  EXPECT_TRUE(wrong_token.ended());
  EXPECT_TRUE(calling.ended());
  EXPECT_TRUE(logged("rpc connection ended before hello", 5));
  EXPECT_EQ(ends_logged(log_, "no upgrade in time"), 2u);
  EXPECT_EQ(ends_logged(log_, "no hello in time"), 3u);
  // A connection that said hello in time has no deadline.
  clock_->advance(std::chrono::hours(1));
  EXPECT_EQ(greeted.call(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "agent.x"}}),
            json::parse(R"({"id":2,"jsonrpc":"2.0","result":{"method":"agent.x"}})"));
}

TEST_F(RpcConnection, TheHelloDeadlineRunsFromTheUpgrade) {
  asio::io_context io;
  websocket::stream<tcp::socket> late(io);
  late.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port()});
  RawConnection idle(port(), "");
  // The door takes connections in the order of their accept: once this one is in, so are both.
  Client greeted(port());
  greeted.hello();

  clock_->advance(kUpgradeDeadline - std::chrono::seconds(1));
  late.handshake("127.0.0.1", "/rpc");
  auto call_late = [&](const json& request) {
    late.text(true);
    late.write(asio::buffer(request.dump()));
    beast::flat_buffer buffer;
    late.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  };
  // Served, so the agent has taken the upgrade in before the clock moves on.
  EXPECT_EQ(call_late(json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "agent.x"}})["error"],
            (json{{"code", -32001}, {"message", "not authenticated"}}));
  clock_->advance(kHelloDeadline - std::chrono::seconds(1));
  // The idle connection, taken in after the late one, has passed its deadline: the pass of the
  // door that ended it would have ended the late one first.
  EXPECT_TRUE(idle.ended());
  ASSERT_TRUE(logged("rpc connection ended before hello", 1));
  EXPECT_EQ(ends_logged(log_, "no upgrade in time"), 1u);
  EXPECT_EQ(ends_logged(log_, "no hello in time"), 0u);
  EXPECT_TRUE(call_late(json{{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "hello"},
                             {"params", {{"token", kToken}, {"client_id", "ui-late"}}}})
                  .contains("result"));
}

// When every place is taken the next connection is not turned away: once the longest-waiting has
// had its time, it is ended and the newcomer takes its place.
TEST_F(RpcConnection, AFullDoorEndsTheLongestWaitingForTheNextConnection) {
  Client signed_in(port());
  signed_in.hello();
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kMaxBeforeHello; ++i) waiting.push_back(std::make_unique<Client>(port()));
  // Their chance over before the window comes: a newcomer within everyone's chance ends nobody.
  clock_->advance(kHandshakeChance);
  auto window = std::async(std::launch::async, [this] {
    auto client = std::make_unique<Client>(port());
    client->hello();
    return client;
  });
  std::unique_ptr<Client> in = window.get();  // the old agent answered 503: this throws
  EXPECT_TRUE(waiting[0]->ended());
  EXPECT_TRUE(waiting[1]->served());
  EXPECT_EQ(ends_logged(log_, "a newer connection took its place"), 1u);

  // A place given back, by a hello or by leaving, goes to the next connection: nobody is ended.
  waiting[1]->drop();
  ASSERT_TRUE(logged("agent ws client disconnected", 2));
  Client a(port());
  Client b(port());
  EXPECT_TRUE(waiting[2]->served());
  EXPECT_EQ(ends_logged(log_, "a newer connection took its place"), 1u);
  // Full again: the next one ends the longest-waiting of those that have had their time.
  Client c(port());
  EXPECT_TRUE(waiting[2]->ended());
  EXPECT_TRUE(waiting[3]->served());
  EXPECT_TRUE(a.served());
  EXPECT_EQ(ends_logged(log_, "a newer connection took its place"), 2u);
  // A connection that said hello is never ended.
  for (Client* client : {&signed_in, in.get()}) {
    EXPECT_EQ(client->call(json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "agent.x"}}),
              json::parse(R"({"id":5,"jsonrpc":"2.0","result":{"method":"agent.x"}})"));
  }
}

// The door's end and a client's close frame race: Beast's teardown of the close closes the socket
// through the connection's own stream, and the next connection accepted takes the number it had,
// before the end decided for the first arrives. The end goes through the stream that owned the
// socket, so it finds that stream closed and leaves the number's new holder alone; an end by the
// number cut the newcomer.
TEST(DoorEnd, AnEndArrivingAfterTheCloseLeavesTheConnectionThatTookTheNumberAlone) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const tcp::endpoint at = acceptor.local_endpoint();
  tcp::socket first_client(io);
  first_client.connect(at);
  beast::tcp_stream first(acceptor.accept());
  const int number = first.socket().native_handle();
  auto link = std::make_shared<Link>(io.get_executor());
  StreamOwner owner(link, [&first] {
    beast::error_code ignored;
    first.socket().shutdown(tcp::socket::shutdown_both, ignored);
  });

  // The number's reuse made certain: clients wait in the backlog, made before the number is free,
  // and are accepted until one takes it.
  constexpr int kWaiting = 64;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kWaiting; ++i) clients.emplace_back(io).connect(at);
  first.socket().close();  // the teardown after the client's close frame
  std::vector<tcp::socket> others;
  std::optional<std::pair<tcp::socket, tcp::socket>> next;
  for (int i = 0; i < kWaiting && !next; ++i) {
    tcp::socket accepted = acceptor.accept();
    if (accepted.native_handle() == number) {
      auto its_client = std::find_if(clients.begin(), clients.end(), [&](const tcp::socket& c) {
        return c.local_endpoint() == accepted.remote_endpoint();
      });
      ASSERT_NE(its_client, clients.end());
      next.emplace(std::move(*its_client), std::move(accepted));
    } else {
      others.push_back(std::move(accepted));
    }
  }
  ASSERT_TRUE(next) << "no connection took the closed socket's number";

  link->end();  // the door's end, decided before the close, arriving after it

  auto& [client, accepted] = *next;
  asio::write(client, asio::buffer("ping", 4));
  std::array<char, 4> got{};
  beast::error_code ec;
  asio::read(accepted, asio::buffer(got), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(got.data(), got.size()), "ping");
  asio::write(accepted, asio::buffer("pong", 4), ec);
  EXPECT_FALSE(ec) << ec.message();
  asio::read(client, asio::buffer(got), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(got.data(), got.size()), "pong");
  // An owner that takes the socket on after the end ends at once.
  EXPECT_TRUE(link->ended);
  bool ended_at_once = false;
  StreamOwner later(link, [&ended_at_once] { ended_at_once = true; });
  EXPECT_TRUE(ended_at_once);
}

// A window behind a thousand upgrades sent at once that never say hello. Each is accepted and
// upgraded at once, without waiting for a place, so the window's hello is answered with no time
// passing at all; once their chance is over, the longest-waiting are ended down to the door's
// count.
TEST_F(RpcConnection, AWindowGetsInBehindAThousandSilentUpgrades) {
  constexpr int kSilent = 1000;
  // The client's end and the agent's of each, and some to spare.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr rlim_t kNeeded = 2 * kSilent + 256;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kNeeded) {
    GTEST_SKIP() << "the descriptor limit is too low for " << kSilent << " connections";
  }
  const rlimit before = files;
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, kNeeded);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  asio::io_context io;
  int upgraded = 0;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> silent;
  for (int i = 0; i < kSilent; ++i) {
    auto& ws = *silent.emplace_back(std::make_unique<websocket::stream<tcp::socket>>(io));
    ws.next_layer().async_connect(
        {asio::ip::make_address_v4("127.0.0.1"), port()}, [&ws, &upgraded](beast::error_code ec) {
          if (ec) return;
          ws.async_handshake("127.0.0.1", "/rpc", [&upgraded](beast::error_code handshake_ec) {
            if (!handshake_ec) ++upgraded;
          });
        });
  }
  io.run_for(kGiveUp);  // returns once every handshake has ended
  // The old door let 32 in and held the rest in the listen backlog until time passed.
  ASSERT_EQ(upgraded, kSilent);

  Client window(port());
  window.hello();
  EXPECT_EQ(window.call(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "agent.x"}}),
            json::parse(R"({"id":2,"jsonrpc":"2.0","result":{"method":"agent.x"}})"));
  EXPECT_EQ(ends_logged(log_, "a newer connection took its place"), 0u);

  clock_->advance(kHelloChance);
  EXPECT_TRUE(logged("rpc connection ended before hello", kSilent - kMaxBeforeHello));
  EXPECT_EQ(ends_logged(log_, "a newer connection took its place"),
            static_cast<std::size_t>(kSilent - kMaxBeforeHello));
  EXPECT_EQ(window.call(json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "agent.x"}}),
            json::parse(R"({"id":3,"jsonrpc":"2.0","result":{"method":"agent.x"}})"));
  silent.clear();
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// The same in real time, against clients that open silent connections again as soon as the agent
// ends theirs: twice as many as there are places.
class RpcConnectionInRealTime : public RpcConnection {
 protected:
  std::shared_ptr<const base::Clock> server_clock() override { return base::system_clock(); }
};

// A count the flood's threads raise and the test waits on.
class Tally {
 public:
  void add() {
    {
      std::lock_guard lock(m_);
      ++n_;
    }
    cv_.notify_all();
  }
  // The count once it has reached `n`, or as it stands when `deadline` passes.
  int wait_for(int n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_);
    cv_.wait_until(lock, deadline, [&] { return n_ >= n; });
    return n_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

asio::awaitable<void> open_silent_connections(std::uint16_t port, Tally& upgraded, Tally& ended) {
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    auto [ec] = co_await ws.next_layer().async_connect(
        {asio::ip::make_address_v4("127.0.0.1"), port}, tuple);
    if (ec) continue;
    auto [handshake_ec] = co_await ws.async_handshake("127.0.0.1", "/rpc", tuple);
    if (handshake_ec) continue;  // the old agent's 503
    upgraded.add();
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, tuple);  // nothing comes but the end
    ended.add();
  }
}

TEST_F(RpcConnectionInRealTime, AWindowGetsInWhileSilentConnectionsKeepComing) {
  asio::io_context io;
  Tally upgraded;
  Tally ended;
  for (int i = 0; i < 2 * kMaxBeforeHello; ++i) {
    base::spawn(asio::make_strand(io), open_silent_connections(port(), upgraded, ended),
                asio::detached);
  }
  std::thread flood([&io] { io.run(); });
  auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  EXPECT_GE(upgraded.wait_for(kMaxBeforeHello, give_up), kMaxBeforeHello)
      << "the silent connections never took every place";

  auto window_gets_in = [this] {
    try {
      Client window(port());
      json hello = window.call({{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "hello"},
                                {"params", {{"token", kToken}, {"client_id", "ui-window"}}}});
      return hello.contains("result") &&
             window.call(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "agent.x"}}) ==
                 json::parse(R"({"id":2,"jsonrpc":"2.0","result":{"method":"agent.x"}})");
    } catch (const std::exception&) {
      return false;  // refused, or ended before its hello
    }
  };
  bool in = false;
  while (!in && std::chrono::steady_clock::now() < give_up) in = window_gets_in();
  EXPECT_TRUE(in);
  // The silent ones are still ended once they have had their chance.
  EXPECT_GT(ended.wait_for(1, give_up), 0);
  io.stop();
  flood.join();
}

// Connections that never send their upgrade request, more of them than there are places: a window
// behind them is accepted at once and gets in, and once they have had their chance the door ends
// the longest-waiting of them until it is down to its count.
TEST_F(RpcConnectionInRealTime, AWindowGetsInBehindMoreIdleConnectionsThanThereArePlaces) {
  constexpr int kIdle = 4 * kMaxBeforeHello;
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawConnection>(port(), ""));
  Client window(port());
  window.hello();
  EXPECT_EQ(window.call(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "agent.x"}}),
            json::parse(R"({"id":2,"jsonrpc":"2.0","result":{"method":"agent.x"}})"));
  EXPECT_TRUE(logged("rpc connection ended before hello", kIdle - kMaxBeforeHello));
  EXPECT_TRUE(idle.front()->ended());
}

// What a stopped reader does to the agent: a real socket whose client reads nothing, so that the
// kernel's buffers fill and the agent's writes wait.
std::size_t kernel_send_buffer_max() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, usual = 0, most = 0;
  if (in >> least >> usual >> most) return most;
  return 4u << 20;
}

constexpr int kSmallReceiveBuffer = 16 * 1024;
const std::string kBehind = "agent ws client not reading: its requests wait and its events lag";

json big_request(int id, std::size_t reply_bytes) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "agent.big"},
          {"params", {{"bytes", reply_bytes}}}};
}

// A client that sends requests and reads nothing, while others cause events: the events' writes
// wait for it, and its replies would queue behind them, one per request read.
TEST_F(RpcConnection, AClientThatReadsNoRepliesHasNoFurtherRequestServed) {
  Client client(port(), kSmallReceiveBuffer);
  client.hello();
  constexpr std::size_t kEventPad = 64 * 1024;
  for (std::size_t i = 0; i < core::kJobCapacity; ++i) {
    agent_->events.job.send(core::JobEvent{{{"pad", std::string(kEventPad, 'e')}}});
  }
  constexpr int kCalls = 200;
  constexpr std::size_t kReplyBytes = 256 * 1024;
  for (int i = 0; i < kCalls; ++i) client.send(big_request(100 + i, kReplyBytes).dump());
  EXPECT_TRUE(logged(kBehind, 1)) << "the agent kept queueing replies nobody reads";
  // Served up to the bound and what the kernel holds on the way, then no further: what the agent
  // holds for the client stays within the bound and a message.
  const int served = big_calls_.load();
  EXPECT_LT(served, kCalls);
  EXPECT_LE(served * kReplyBytes,
            kMaxUnsentBytes + kReplyBytes + kernel_send_buffer_max() + std::size_t{1 << 20});
  // Nothing is lost: once the client reads, every call is answered, in order.
  for (int i = 0; i < kCalls;) {
    auto text = client.recv();
    ASSERT_TRUE(text) << i;
    json message = json::parse(*text);
    if (!message.contains("id")) continue;  // an event
    ASSERT_EQ(message["id"], 100 + i);
    EXPECT_EQ(message["result"]["pad"].get_ref<const std::string&>().size(), kReplyBytes);
    ++i;
  }
  EXPECT_EQ(big_calls_.load(), kCalls);
  client.send(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "agent.x"}}.dump());
  std::optional<json> reply;
  while (!reply) {
    auto text = client.recv();
    ASSERT_TRUE(text);
    if (json message = json::parse(*text); message.contains("id")) reply = std::move(message);
  }
  EXPECT_EQ(*reply, json::parse(R"({"id":2,"jsonrpc":"2.0","result":{"method":"agent.x"}})"));
}

TEST_F(RpcConnection, TheEventsOfAClientWhoseReplyIsStuckLagAndAreDropped) {
  Client client(port(), kSmallReceiveBuffer);
  json hello = client.call({{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "hello"},
                            {"params", {{"token", kToken}, {"client_id", "ui-test"}}}});
  ASSERT_TRUE(hello.contains("result")) << hello;
  // A reply that the kernel's buffers cannot take whole: it stays unsent.
  const std::size_t reply_bytes = kMaxUnsentBytes + 2 * kernel_send_buffer_max();
  client.send(big_request(2, reply_bytes).dump());
  EXPECT_TRUE(logged(kBehind, 1));

  // Meanwhile others cause events, many more than the channel holds, a few at a time: a client
  // that reads takes each batch before the next is sent, as the stuck one's pump could.
  Client witness(port());
  witness.hello();
  constexpr int kBatch = 64;
  constexpr int kEvents = 40 * kBatch;
  for (int i = 0; i < kEvents;) {
    for (int end = i + kBatch; i < end; ++i) {
      agent_->events.job.send(core::JobEvent{{{"job_id", "job-" + std::to_string(i)}}});
    }
    for (;;) {
      auto text = witness.recv();
      ASSERT_TRUE(text);
      if (json::parse(*text)["params"]["job_id"] == "job-" + std::to_string(i - 1)) break;
    }
  }
  auto reply = client.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["id"], 2);
  int received = 0;
  for (;;) {
    auto text = client.recv();
    ASSERT_TRUE(text);
    json n = json::parse(*text);
    if (n["method"] != "agent.job.event") continue;
    ++received;
    if (n["params"]["job_id"] == "job-" + std::to_string(kEvents - 1)) break;
  }
  // The channel kept the newest for this connection and dropped the rest, with the lag warning.
  EXPECT_EQ(received, static_cast<int>(core::kJobCapacity));
  const std::string lag =
      "job subscriber lagged by " + std::to_string(kEvents - static_cast<int>(core::kJobCapacity));
  auto lagged = log_.with_message(lag);
  ASSERT_EQ(lagged.size(), 1u) << "no " << lag;
  EXPECT_EQ(lagged[0]["level"], "WARN");
  EXPECT_EQ(lagged[0]["fields"]["session_id"], hello["result"]["session_id"]);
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
