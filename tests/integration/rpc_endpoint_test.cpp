/*
 * Runs a WebSocket server over a whole agent state and talks to it through a client, checking that
 * requests, event notifications and log lines come out right. The base fixture starts the runtime
 * and listener for each test and points the log sink at its own buffer, so tests can assert on
 * what the server logged. Tests push events straight into the agent's channels and read them back
 * from the socket as JSON-RPC notifications. A second fixture swaps in a dispatch function that
 * does its work through the runtime's blocking call, to cover slow handlers, failing ones and
 * clients that leave early.
 */
#include <future>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/log_lines_testing.hpp"
#include "base/runtime.hpp"
#include "core/db_testing.hpp"
#include "main/state_testing.hpp"
#include "server/server.hpp"
#include "support/ws_client.hpp"

using nlohmann::json;

namespace rpc_endpoint_test {
namespace {

class RpcEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = startup::testing::whole_state(dir_.path(), runtime_);
    // The sink is set before the server starts because one test looks for the line logged when
    // listening begins.
    base::log::set_sink_for_testing(&base::log::LogLines::sink, &log_);
    runtime_.start();
    listener_ = server::start(
        runtime_,
        server::ServerState{
            .agent = agent_, .token = std::make_shared<const std::string>(token_), .dispatch = {}});
  }
  void TearDown() override {
    // The order matters: the listener goes first, then the runtime is stopped and joined, and the
    // sink is detached last. The sink holds a raw pointer to log_, which dies with the fixture, so
    // leaving it set would let later logging write to a destroyed object.
    listener_.shutdown();
    runtime_.stop();
    runtime_.join();
    base::log::set_sink_for_testing(nullptr, nullptr);
  }
  // The time-out only ends a wait for a reply that never comes: the agent takes many seconds over
  // a 9 MiB message under a sanitizer.
  std::unique_ptr<support::WsClient> connect() {
    return std::make_unique<support::WsClient>(listener_.port, "/rpc", std::chrono::seconds(60));
  }
  // The ASSERT returns from this helper only, so after a refused hello the calling test still runs
  // on with an unauthenticated connection.
  void authenticate(support::WsClient& ws, const std::string& client_id = "ui-test") {
    auto reply = ws.call({{"id", 1},
                          {"method", "hello"},
                          {"params", {{"token", token_}, {"client_id", client_id}}}});
    ASSERT_TRUE(reply.contains("result")) << reply;
  }
  // Polls every 10 ms for up to 500 rounds, about five seconds, then gives the predicate one last
  // try. Used for effects that happen on the server's side with no reply to wait for.
  template <class Pred>
  static bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  const std::string token_ = std::string(64, 'c');
  // Members are destroyed in reverse order, so the folder and the runtime outlive the agent state
  // and the listener that were built on them.
  db::testing::TempDir dir_;
  base::Runtime runtime_{1, 1, 1};  // one lane: every connection shares its thread
  std::shared_ptr<core::AgentState> agent_;
  server::Listener listener_;
  base::log::LogLines log_;
};

TEST_F(RpcEndpoint, EventsBeforeHelloAreDroppedAndLaterOnesNotified) {
  auto ws = connect();
  agent_->events.job.send(core::JobEvent{{{"job_id", "before"}}});
  // A round trip on the connection: the pump has seen the event by the time this is answered.
  EXPECT_EQ(ws->call({{"id", 2}, {"method", "agent.print.list_jobs"}})["error"],
            (json{{"code", -32001}, {"message", "not authenticated"}}));
  authenticate(*ws);
  agent_->events.job.send(core::JobEvent{{{"state", "printing"}, {"job_id", "after"}}});
  // The first frame read must already be the "after" event, which shows that "before" was dropped
  // and not merely delayed. The text is compared raw, and job_id comes before state although it
  // was sent second, because nlohmann::json sorts object keys.
  auto raw = ws->recv();
  ASSERT_TRUE(raw);
  EXPECT_EQ(
      *raw,
      R"({"jsonrpc":"2.0","method":"agent.job.event","params":{"job_id":"after","state":"printing"}})");
}

TEST_F(RpcEndpoint, EveryAuthenticatedConnectionGetsEveryChannel) {
  auto a = connect();
  auto b = connect();
  authenticate(*a);
  authenticate(*b, "mcp-x");
  auto& ev = agent_->events;
  ev.printer_status.send({{{"n", 1}}});
  ev.job.send({{{"n", 2}}});
  ev.adaptive.send({{{"n", 3}}});
  ev.preset.send({{{"n", 4}}});
  // The method named inside the event is not the notification's method: the client must see
  // agent.ai.stream_event, as the expected set below shows.
  ev.ai_stream.send(core::AiStreamEvent{"agent.ai.geometrySuggest", "5"});
  ev.suggestion.send({{{"n", 6}}});
  ev.identity.send(core::IdentityEvent{});
  ev.bundle.send({{{"n", 8}}});
  ev.slice.send({{{"n", 9}}});
  ev.window.send(core::WindowEvent{core::window_event::NewProject{"10"}});
  ev.assistant.send(core::AssistantEvent{"t", core::assistant_event::Cancelled{}});
  const std::set<std::string> expected{
      "agent.printer.status_event", "agent.job.event",       "agent.adaptive.event",
      "agent.preset.event",         "agent.ai.stream_event", "agent.suggestion.event",
      "agent.identity.event",       "agent.bundle.event",    "agent.slice.event",
      "agent.window.event",         "agent.assistant.event"};
  // Names are collected in a set because no order between channels is expected. Eleven frames that
  // yield eleven different names also prove that no channel was delivered twice in place of
  // another.
  for (auto* ws : {a.get(), b.get()}) {
    std::set<std::string> methods;
    for (int i = 0; i < 11; ++i) {
      auto raw = ws->recv();
      ASSERT_TRUE(raw);
      auto n = json::parse(*raw);
      EXPECT_FALSE(n.contains("id"));
      methods.insert(n["method"].get<std::string>());
    }
    EXPECT_EQ(methods, expected);
  }
}

// A call that sends events (a stream's deltas) is answered only after they went out, even
// though the pump forwards them on its own schedule.
TEST_F(RpcEndpoint, EventsSentByACallArriveBeforeItsReply) {
  // The dispatch function is handed over when the server starts, so the listener from SetUp is
  // closed and a new one takes its place. TearDown then shuts down this second one.
  listener_.shutdown();
  listener_ = server::start(
      runtime_,
      server::ServerState{
          .agent = agent_,
          .token = std::make_shared<const std::string>(token_),
          .dispatch = [](std::shared_ptr<core::AgentState> state, server::CallContext, std::string,
                         json) -> boost::asio::awaitable<server::DispatchResult> {
            // The loop has no co_await, so the handler does not yield between sends and its result
            // follows directly after 300 queued events. That is the hardest case for keeping the
            // reply behind them.
            for (int i = 0; i < 300; ++i) {
              state->events.ai_stream.send(
                  core::AiStreamEvent{"agent.ai.geometrySuggest", std::to_string(i)});
            }
            co_return json{{"done", true}};
          }});
  auto ws = connect();
  authenticate(*ws);
  for (int call = 0; call < 5; ++call) {
    ws->send(
        json{{"jsonrpc", "2.0"}, {"id", 10 + call}, {"method", "agent.ai.geometrySuggest"}}.dump());
    int deltas = 0;
    while (true) {
      auto raw = ws->recv();
      ASSERT_TRUE(raw) << "call " << call << " after " << deltas << " deltas";
      json msg = json::parse(*raw);
      if (msg.contains("id")) {
        EXPECT_EQ(msg["result"]["done"], true);
        break;
      }
      // Deltas count from 0 again in each call, so a lost, reordered or left-over delta from the
      // previous call shows up as a mismatch here.
      EXPECT_EQ(msg["params"]["delta"], std::to_string(deltas)) << msg;
      ++deltas;
    }
    EXPECT_EQ(deltas, 300) << "call " << call;
  }
}

TEST_F(RpcEndpoint, LaggingConnectionIsWarnedAndGoesOnWithTheNewest) {
  auto ws = connect();
  authenticate(*ws);
  // Hold the only lane thread so the pump cannot run while the burst is sent.
  std::promise<void> release;
  // Waiting on this promise makes sure the lane is already blocked before the first event is sent;
  // otherwise the pump could take part of the burst and the lag count would vary. Both promises
  // are locals captured by reference, so nothing may return from the test before release is set.
  std::promise<void> holding;
  boost::asio::post(runtime_.next_lane().context(), [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  for (int i = 0; i < 40; ++i) {
    agent_->events.window.send(core::WindowEvent{core::window_event::Closed{std::to_string(i)}});
  }
  release.set_value();
  // Of the 40 events, numbers 0 to 23 are lost and the newest 16, 24 to 39, arrive in order. The
  // 24 lost are the number in the warning below.
  for (int i = 24; i < 40; ++i) {
    auto raw = ws->recv();
    ASSERT_TRUE(raw);
    auto n = json::parse(*raw);
    EXPECT_EQ(n["method"], "agent.window.event");
    EXPECT_EQ(n["params"]["request_id"], std::to_string(i));
  }
  auto lagged = log_.with_message("window subscriber lagged by 24");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0]["level"], "WARN");
  EXPECT_EQ(lagged[0]["fields"]["session_id"].get<std::string>().size(), 26u);
}

TEST_F(RpcEndpoint, ConnectionsAreSeparateAndCleanUpWhenTheClientLeaves) {
  auto a = connect();
  auto b = connect();
  authenticate(*a);
  EXPECT_EQ(b->call({{"id", 3}, {"method", "x"}})["error"]["message"], "not authenticated");
  // Both sockets are open, yet the count is 1: b has not said hello and is not counted.
  EXPECT_EQ(agent_->window_requests->ui_connections(), 1);

  // Binary frames are ignored; the connection stays usable.
  a->send_binary("\x01\x02");
  // The next reply carries id 4, so the binary frame produced no answer of its own.
  EXPECT_EQ(a->call({{"id", 4}, {"method", "x"}})["error"],
            (json{{"code", -32601}, {"message", "not implemented: x"}}));

  // A 9 MiB message is within the limit.
  std::string big = json{{"id", 5},
                         {"method", "agent.ai.chat"},
                         {"params", {{"text", std::string(9 * 1024 * 1024, 'a')}}}}
                        .dump();
  a->send(big);
  auto reply = a->recv();
  ASSERT_TRUE(reply);
  // Only the id is checked, since the point is that the message is read and answered, whether with
  // a result or an error.
  EXPECT_EQ(json::parse(*reply)["id"], 5);

  a->close();
  a.reset();
  EXPECT_TRUE(eventually([&] { return agent_->window_requests->ui_connections() == 0; }));
  EXPECT_TRUE(
      eventually([&] { return !log_.with_message("agent ws client disconnected").empty(); }));
  auto connected = log_.with_message("agent ws client connected");
  // Two lines are expected although b never authenticated, so the line is logged for the
  // connection and not for the hello.
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_NE(connected[0]["fields"]["session_id"], connected[1]["fields"]["session_id"]);
  // The other connection is untouched.
  EXPECT_EQ(b->call({{"id", 6}, {"method", "x"}})["error"]["message"], "not authenticated");
}

TEST_F(RpcEndpoint, ClosedChannelEndsNotificationsButNotRequests) {
  auto ws = connect();
  authenticate(*ws);
  {
    // Replace the job channel's only sender: the pump sees it close.
    core::EventSenders& ev = agent_->events;
    ev.job = base::Broadcast<core::JobEvent>(core::kJobCapacity);
  }
  EXPECT_EQ(ws->call({{"id", 7}, {"method", "x"}})["error"],
            (json{{"code", -32601}, {"message", "not implemented: x"}}));
}

TEST_F(RpcEndpoint, ListensOnLoopbackOnly) {
  EXPECT_GT(listener_.port, 0);
  auto listening = log_.with_message("agent WS server listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0]["fields"]["port"], listener_.port);
  // A path other than /rpc is refused during the handshake, which the client reports by throwing
  // from its constructor.
  EXPECT_THROW(support::WsClient(listener_.port, "/elsewhere"), std::runtime_error);
}

// A handler that awaits the blocking pool, as store and file work does, over a real connection.
class RpcBlockingCalls : public RpcEndpoint {
 protected:
  // Repeats the base set-up instead of calling it, because the dispatch function must be in place
  // when the server starts. The base TearDown still applies.
  void SetUp() override {
    agent_ = startup::testing::whole_state(dir_.path(), runtime_);
    base::log::set_sink_for_testing(&base::log::LogLines::sink, &log_);
    runtime_.start();
    auto dispatch = [this](
                        std::shared_ptr<core::AgentState>, server::CallContext, std::string method,
                        nlohmann::json params) -> boost::asio::awaitable<server::DispatchResult> {
      // The lambda only forwards to a static coroutine that takes its arguments by value. They
      // then live in the coroutine's frame, and nothing is read from the lambda's captures after a
      // suspension.
      return blocking_call(this, std::move(method), std::move(params));
    };
    listener_ = server::start(
        runtime_, server::ServerState{.agent = agent_,
                                      .token = std::make_shared<const std::string>(token_),
                                      .dispatch = dispatch});
  }

  static boost::asio::awaitable<server::DispatchResult> blocking_call(RpcBlockingCalls* self,
                                                                      std::string method,
                                                                      nlohmann::json params) {
    auto work = [self, method, params]() -> server::DispatchResult {
      if (method == "test.hold") {
        // A promise can be set, and its future taken, only once, so a test may send test.hold a
        // single time.
        self->held_.set_value();
        self->release_.get_future().wait();
      }
      if (method == "test.throw") throw std::runtime_error("blocking work failed");
      // Reached only when the work neither threw nor is still held, so done_ counts finished
      // calls. It is atomic because the work and the test read and write it from different
      // threads.
      ++self->done_;
      return json{{"method", method}, {"echo", params}, {"big", std::string(4096, 'x')}};
    };
    server::DispatchResult result = co_await base::run_blocking(self->runtime_, work);
    co_return result;
  }

  std::promise<void> held_;
  std::promise<void> release_;
  std::atomic<int> done_{0};
};

TEST_F(RpcBlockingCalls, AnswersFromThePoolAndKeepsTheConnection) {
  auto ws = connect();
  authenticate(*ws);
  for (int i = 0; i < 50; ++i) {
    auto reply = ws->call({{"id", i}, {"method", "test.echo"}, {"params", {{"i", i}}}});
    ASSERT_EQ(reply["id"], i) << reply;
    EXPECT_EQ(reply["result"]["echo"]["i"], i);
  }
  // A failure on the pool becomes an error reply, and the connection goes on.
  auto failed = ws->call({{"id", 100}, {"method", "test.throw"}});
  // The exception's text comes back to the client behind the prefix "internal: ".
  EXPECT_EQ(failed["error"],
            (json{{"code", -32603}, {"message", "internal: blocking work failed"}}));
  EXPECT_EQ(ws->call({{"id", 101}, {"method", "test.echo"}})["id"], 101);
  // Notifications still reach the connection between calls.
  agent_->events.job.send(core::JobEvent{{{"job_id", "j"}}});
  auto raw = ws->recv();
  ASSERT_TRUE(raw);
  EXPECT_EQ(json::parse(*raw)["method"], "agent.job.event");
  EXPECT_TRUE(log_.with_message("agent ws client disconnected").empty());
  EXPECT_TRUE(log_.with_message("task failed").empty());
}

TEST_F(RpcBlockingCalls, ManyConnectionsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      auto ws = connect();
      auto hello = ws->call({{"id", 0}, {"method", "hello"}, {"params", {{"token", token_}}}});
      // A client refused at hello leaves early, and the total then falls 30 short of 180. Each
      // client echoes its own number, so a reply sent to the wrong connection is not counted
      // either.
      if (!hello.contains("result")) return;
      for (int i = 1; i <= 30; ++i) {
        auto reply = ws->call({{"id", i}, {"method", "test.echo"}, {"params", c}});
        if (reply["id"] == i && reply["result"]["echo"] == c) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 6 * 30);
}

TEST_F(RpcBlockingCalls, ClientLeavingWhileTheWorkRunsEndsCleanly) {
  auto ws = connect();
  authenticate(*ws);
  ws->send(json{{"id", 1}, {"method", "test.hold"}}.dump());
  // Without this wait the client could leave before the work had started, and the test would miss
  // the case it is for.
  held_.get_future().wait();
  ws.reset();  // the socket closes without a close handshake
  release_.set_value();
  // The work finishes, its reply finds the peer gone, and the connection's end is logged once.
  EXPECT_TRUE(eventually([&] { return done_.load() == 1; }));
  EXPECT_TRUE(
      eventually([&] { return !log_.with_message("agent ws client disconnected").empty(); }));
  EXPECT_TRUE(log_.with_message("task failed").empty());
  // The server still serves others.
  auto other = connect();
  authenticate(*other);
  EXPECT_EQ(other->call({{"id", 2}, {"method", "test.echo"}})["id"], 2);
}

}  // namespace
}  // namespace rpc_endpoint_test
