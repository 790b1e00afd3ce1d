// The assistant's streamed model call against a NimbusWay fake on 127.0.0.1, signed in with a
// fresh token set in the keystore.
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/spawn.hpp"
#include "core/keystore.hpp"
#include "identity/service.hpp"
#include "identity/tokens.hpp"
#include "identity/tokens_testing.hpp"
#include "nimbusway/client.hpp"
#include "nimbusway/stream.hpp"
#include "support/fake_nimbusway.hpp"

namespace nimbusway {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Runs the client on a background io thread while the test thread blocks on futures. SetUp stores
// the tokens before the identity service is built over that store, and starts the thread last,
// once everything it may touch exists.
class StreamCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("stream_call_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    store_ = keystore::open(dir_);
    ASSERT_TRUE(identity::save_tokens(*store_, identity::testing::hour_session()).has_value());
    auto id = std::make_shared<identity::IdentityService>(
        identity::IdentityConfig{"http://127.0.0.1:1/", "c", {}}, store_, io_);
    client_ = std::make_unique<NimbusWayClient>(cloud_.base_url(), id, io_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The thread must be joined before the members are destroyed, since destroying a joinable
    // std::thread terminates the program. Stopping the context makes run() return even if work is
    // still queued.
    work_.reset();
    io_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  // Makes one call and waits for its result. Deltas are recorded if a vector is given; the io
  // thread fills it, and the caller may read it once this returns.
  std::expected<ModelReply, NimbusWayError> call(std::vector<std::string>* deltas = nullptr) {
    ModelCallRequest req{{std::make_shared<const json>(json{{"role", "user"}})},
                         json{{"k", 1}},
                         "turn-1",
                         "cycle 1",
                         "ru"};
    auto on_delta = [deltas](std::string_view d) {
      if (deltas) deltas->emplace_back(d);
    };
    // The coroutine takes its inputs as parameters, so they are kept in its own frame. That
    // matters for the request, which stream_model_call and its reader hold by reference.
    auto task = [](NimbusWayClient* c, ModelCallRequest r, std::function<void(std::string_view)> f)
        -> asio::awaitable<std::expected<ModelReply, NimbusWayError>> {
      auto reply = co_await stream_model_call(*c, r, std::move(f));
      co_return reply;
    };
    // Blocks the test thread, so this must not run on the io thread, which has to finish the call.
    return base::spawn(asio::make_strand(io_), task(client_.get(), req, on_delta), asio::use_future)
        .get();
  }

  std::filesystem::path dir_;
  std::shared_ptr<const keystore::Keystore> store_;
  support::FakeNimbusWay cloud_;
  asio::io_context io_;
  // Keeps run() from returning while no call is in progress. It is declared after io_, whose
  // executor it needs.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<NimbusWayClient> client_;
};

TEST_F(StreamCallTest, SplitAtEveryByteGivesTheSameReply) {
  const std::string stream =
      "event: delta\ndata: {\"text\":\"Hi \"}\n\nevent: tool_call\ndata: "
      "{\"id\":\"t\",\"name\":\"n\","
      "\"arguments\":\"{}\"}\n\nevent: delta\ndata: {\"text\":\"there\"}\n\n"
      "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n";
  // One chunk per byte puts a boundary at every place a frame can be cut: inside a field name,
  // inside the JSON and between the two line feeds.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  for (auto chunks : {std::vector<std::string>{stream}, bytes}) {
    cloud_.route("/v1/ai/assistant-turn", support::FakeNimbusWay::sse(chunks));
    std::vector<std::string> deltas;
    auto reply = call(&deltas);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->text, "Hi there");
    EXPECT_EQ(deltas, (std::vector<std::string>{"Hi ", "there"}));
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    EXPECT_EQ(reply->finish_reason, "stop");
  }
  // Both rounds sent the same request, so looking at the first is enough.
  auto sent = cloud_.requests_to("/v1/ai/assistant-turn");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("authorization").value_or(""), "Bearer the-token");
  // The turn_id comes from the cycle id "cycle 1", with its space replaced, and not from "turn-1".
  // The exact text also pins the key order and the joins between head, messages and tail.
  EXPECT_EQ(
      sent[0].body,
      R"({"context":{"k":1},"locale":"ru","messages":[{"role":"user"}],"stream":true,"turn_id":"cycle_1"})");
}

// Covers three endings: a good JSON reply that is no stream, an error status, and a stream that
// closes after a delta. The last can be retried, the 503 can't.
TEST_F(StreamCallTest, RepliesThatAreNotAFinishedStream) {
  cloud_.route("/v1/ai/assistant-turn", support::FakeNimbusWay::json_reply(200, R"({"a":1})"));
  EXPECT_EQ(call().error().text(), R"(decode error: expected an event stream, got: {"a":1})");
  cloud_.route("/v1/ai/assistant-turn",
               support::FakeNimbusWay::json_reply(503, R"({"error":"ai_unavailable"})"));
  auto unavailable = call();
  EXPECT_EQ(unavailable.error().status(), 503);
  EXPECT_FALSE(is_retryable(unavailable.error()));
  cloud_.route("/v1/ai/assistant-turn",
               support::FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"x\"}\n\n"}));
  auto early = call();
  EXPECT_EQ(early.error().text(), "decode error: stream ended without a done frame");
  EXPECT_TRUE(is_retryable(early.error()));
}

// Time that moves only when the test moves it: a wait ends once the test has advanced the clock
// past its point, so a limit of minutes is reached without waiting for it.
class ManualClock final : public base::Clock {
 public:
  explicit ManualClock(asio::io_context& io) : io_(io) {}

  // The clock to hand to the call; the test owns it and outlives the call.
  std::shared_ptr<const base::Clock> clock() { return {std::shared_ptr<void>(), this}; }
  // Called from the test thread's side as well as from the transfer's callbacks, hence the lock.
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
    }
    // The timers belong to coroutines on the io thread, so the cancel is posted there and not done
    // from the test thread. The new time is already stored by then, and woken sleepers see it.
    asio::post(io_, [this] {
      std::lock_guard lock(mutex_);
      for (auto* timer : sleepers_) timer->cancel();
    });
  }

  asio::awaitable<void> sleep_until(time_point until) const override {
    // This timer never expires by itself; a cancel is what wakes it, either from advance or from
    // the race being lost.
    asio::steady_timer timer(co_await asio::this_coro::executor, time_point::max());
    for (;;) {
      std::list<asio::steady_timer*>::iterator mine;
      {
        std::lock_guard lock(mutex_);
        // The time check and the registration share one lock, so an advance can't slip between
        // them: either its new time is seen here, or its posted cancel finds the timer in the
        // list. With a single io thread, that cancel runs after the wait below has begun.
        if (now_ >= until) co_return;
        mine = sleepers_.insert(sleepers_.end(), &timer);
      }
      // as_tuple hands the cancellation back as a value; without it each wake-up would throw.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mutex_);
        // Taken out before the timer can go out of scope, so advance never cancels a dead timer.
        sleepers_.erase(mine);
      }
      // Separates the two reasons for waking. If the coroutine itself was cancelled, it ends;
      // after an advance it loops and compares the time again.
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) co_return;
    }
  }

 private:
  asio::io_context& io_;
  mutable std::mutex mutex_;
  time_point now_{};
  // Points at timers living in coroutine frames. A list keeps each sleeper's iterator valid while
  // others come and go.
  mutable std::list<asio::steady_timer*> sleepers_;
};

// A one-time signal between the fake service's thread and the test.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    // A promise throws when set twice, so further calls do nothing.
    if (!set_) promise_.set_value();
    set_ = true;
  }
  void wait() { future_.wait(); }

 private:
  std::mutex mutex_;
  bool set_ = false;
  std::promise<void> promise_;
  // Must stay below promise_, which its initializer uses. Waiting after the flag was set returns
  // at once, so a signal can't be missed.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Adds a hand-driven clock and returns the call's future without waiting, so that a test can move
// time while the call runs. The recorded deltas are shared between threads and guarded by mutex_.
class GeometryStreamTest : public StreamCallTest {
 protected:
  using Outcome = std::expected<json, NimbusWayError>;

  // Starts a geometrySuggest call on the manual clock; each delta's text is recorded and
  // `on_delta` told.
  std::future<Outcome> start(std::function<void()> on_delta) {
    auto deltas = [this, on_delta](std::string_view d) {
      {
        std::lock_guard lock(mutex_);
        deltas_.emplace_back(d);
      }
      // Told after the lock is released, because a callback may call deltas(), which takes the
      // same mutex.
      on_delta();
    };
    // Parameters instead of captures: this lambda is gone once start returns, while its coroutine
    // is still running.
    auto task = [](NimbusWayClient* c, std::string path, json body,
                   std::function<void(std::string_view)> f,
                   std::shared_ptr<const base::Clock> clock) -> asio::awaitable<Outcome> {
      auto reply = co_await geometry_stream_call(*c, std::move(path), std::move(body), std::move(f),
                                                 std::move(clock));
      co_return reply;
    };
    return base::spawn(asio::make_strand(io_),
                       task(client_.get(), "/v1/ai/geometry-suggest", json{{"prompt", "p"}}, deltas,
                            clock_.clock()),
                       asio::use_future);
  }
  std::vector<std::string> deltas() {
    std::lock_guard lock(mutex_);
    return deltas_;
  }

  ManualClock clock_{io_};
  std::mutex mutex_;
  std::vector<std::string> deltas_;
};

// A service that stops sending is given up after five minutes of silence, whether it sent
// nothing at all or one frame first, and the connection to it is closed.
TEST_F(GeometryStreamTest, SilenceEndsTheCallAndItsConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> sent;  // before the service falls silent; none: not even a head
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing",
       {},
       "HTTP error: POST " + cloud_.base_url() +
           "/v1/ai/geometry-suggest: the service sent nothing for 300 s"},
      {"one frame",
       {support::FakeNimbusWay::delta_frame("Hel")},
       "HTTP error: read stream: the service sent nothing for 300 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<Flag>();
    // A promise can't be copied, so the handler shares it through a pointer.
    auto let_go = std::make_shared<std::promise<bool>>();
    auto closed = let_go->get_future();
    cloud_.route("/v1/ai/geometry-suggest", [c, asked, let_go](const support::TestHttpRequest&,
                                                               support::TestHttpResponder& res) {
      // With nothing to send, not even the head goes out, so the expected error is the "POST" one
      // and not "read stream".
      if (!c.sent.empty()) res.start_stream(200, "text/event-stream");
      for (const auto& piece : c.sent) res.chunk(piece);
      // The request has arrived, so the call has already set its first mark, and advancing the
      // clock now counts from it. In the other case the delta callback gives that signal, after
      // its own mark.
      if (c.sent.empty()) asked->set();
      // Holds the handler until the client's side closes, which lets the test check that the lost
      // race dropped the connection.
      let_go->set_value(res.wait_peer_closed());
    });
    auto seen = std::make_shared<Flag>();
    auto call = start([seen] { seen->set(); });
    (c.sent.empty() ? asked : seen)->wait();
    // Lands exactly on the deadline, which already counts as silence.
    clock_.advance(std::chrono::seconds(300));
    Outcome outcome = call.get();
    ASSERT_FALSE(outcome.has_value()) << *outcome;
    EXPECT_EQ(outcome.error().text(), c.error);
    EXPECT_TRUE(closed.get());
  }
}

// A reply that keeps sending runs past the limit: only silence counts, not the call's length.
TEST_F(GeometryStreamTest, AStreamThatKeepsSendingRunsOn) {
  auto more = std::make_shared<Flag>();
  auto finish = std::make_shared<Flag>();
  cloud_.route("/v1/ai/geometry-suggest",
               [more, finish](const support::TestHttpRequest&, support::TestHttpResponder& res) {
                 res.start_stream(200, "text/event-stream");
                 res.chunk(support::FakeNimbusWay::delta_frame("a"));
                 more->wait();
                 res.chunk(support::FakeNimbusWay::delta_frame("b"));
                 finish->wait();
                 res.chunk("event: done\ndata: {\"template\":1}\n\n");
                 res.end_stream();
               });
  auto first = std::make_shared<Flag>();
  auto second = std::make_shared<Flag>();
  // The delta is recorded before this runs, so a size of 1 means "a" has arrived and 2 means "b".
  auto call = start([this, first, second] { (deltas().size() == 1 ? first : second)->set(); });
  first->wait();
  clock_.advance(std::chrono::seconds(200));
  more->set();
  // The mark for "b" must be stored at 200 s before time moves on. That puts the deadline at 500
  // s, and 450 s is still within it; with the first mark alone, the limit would have passed at 300
  // s.
  second->wait();
  // 450 s since the call began, 250 s since the last byte.
  clock_.advance(std::chrono::seconds(250));
  finish->set();
  Outcome outcome = call.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_EQ(*outcome, json({{"template", 1}}));
  EXPECT_EQ(deltas(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace nimbusway
