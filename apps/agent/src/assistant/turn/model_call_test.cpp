// The model-call step against a NimbusWay fake on 127.0.0.1: retries of passing failures, what is
// never retried, and a cancel during the pause.
#include "assistant/turn/model_call.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "assistant/turn/cloud_testing.hpp"
#include "base/spawn.hpp"

namespace assistant::turn {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using support::FakeNimbusWay;

// Runs the step on io_ against scripted replies, under the turn t1. begin_turn has to open that
// turn first, because it yields the cancel receiver the step listens to.
class ModelCallTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // The two pauses allow three attempts, and their different lengths let a test read their order
    // from the log.
    settings_ = {
        client_.get(), hub_.get(), {std::chrono::milliseconds(20), std::chrono::milliseconds(60)}};
    cancel_ = *hub_->begin_turn("t1", "t1");
  }
  ModelCallResult call() {
    nimbusway::ModelCallRequest req{
        {std::make_shared<const json>(json{{"content", "привет"}, {"role", "user"}})},
        json::object(),
        "t1",
        "t1",
        std::nullopt};
    // The lambda captures nothing; self and the request are parameters, so they live in the
    // coroutine's own frame.
    auto task = [](ModelCallTest* self,
                   nimbusway::ModelCallRequest r) -> asio::awaitable<ModelCallResult> {
      ModelCallResult out =
          co_await model_call_step(self->settings_, self->cancel_, "t1", std::move(r));
      co_return out;
    };
    // get() blocks the test thread until the step is done, so io_ has to be run by another thread.
    return base::spawn(asio::make_strand(io_), task(this, req), asio::use_future).get();
  }
  std::size_t requests() { return model_requests().size(); }

  CancelReceiver cancel_;
  ModelCallSettings settings_;
};

TEST_F(ModelCallTest, PassingFailuresAreRetriedAfterEachPause) {
  // Subscribed before the call, so that the deltas it emits are received.
  auto rx = events_.subscribe();
  script({FakeNimbusWay::json_reply(500, "{}"), FakeNimbusWay::json_reply(500, "{}"),
          FakeNimbusWay::sse({kHelloStream})});
  auto result = call();
  ASSERT_TRUE(std::holds_alternative<nimbusway::ModelReply>(result));
  EXPECT_EQ(std::get<nimbusway::ModelReply>(result).text, "Hello");
  EXPECT_EQ(requests(), 3u);
  auto warnings = log_.matching("assistant: model call failed, retrying");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["fields"]["pause_ms"], 20);
  EXPECT_EQ(warnings[1]["fields"]["pause_ms"], 60);
  std::vector<std::string> deltas;
  for (auto e = rx.try_recv(); e.value; e = rx.try_recv()) {
    deltas.push_back(std::get<core::assistant_event::Text>(e.value->body).delta);
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo"}));
}

TEST_F(ModelCallTest, FailuresThatAreNotRetried) {
  struct Case {
    const char* name;
    support::TestHttpScript reply;
    std::string text;
  };
  // In the last case "Hel" has been emitted before the stream breaks off, which rules out a retry
  // whatever the kind of error.
  const Case cases[] = {
      {"ai unavailable", FakeNimbusWay::json_reply(503, R"({"error":"ai_unavailable"})"),
       R"(server returned 503: {"error":"ai_unavailable"})"},
      {"quota", FakeNimbusWay::json_reply(429, R"({"error":"daily_limit","message":"x"})"),
       R"(server returned 429: {"error":"daily_limit","message":"x"})"},
      {"text shown, then cut", FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"Hel\"}\n\n"}),
       "decode error: stream ended without a done frame"},
  };
  for (const auto& c : cases) {
    // The request count runs on across the cases, so the difference is checked.
    const std::size_t before = requests();
    // A good stream waits behind the failing reply: a retry would turn the result into a
    // ModelReply and fail the first assertion.
    script({c.reply, FakeNimbusWay::sse({kHelloStream})});
    auto result = call();
    ASSERT_TRUE(std::holds_alternative<nimbusway::NimbusWayError>(result)) << c.name;
    EXPECT_EQ(std::get<nimbusway::NimbusWayError>(result).text(), c.text) << c.name;
    EXPECT_EQ(requests() - before, 1u) << c.name;
  }
}

TEST_F(ModelCallTest, ACancelDuringThePauseEndsAtOnce) {
  // One pause of 30 seconds against the bound of 20 below: sitting out the pause would fail the
  // test.
  settings_.retry_pauses = {std::chrono::seconds(30)};
  script({[this](const support::TestHttpRequest&, support::TestHttpResponder& out) {
    out.reply(500, "{}");
    // The step may see this cancel while the call is still running or once the pause has begun;
    // either way it returns ModelCallCancelled without a second request.
    hub_->cancel_turn("t1");
  }});
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  EXPECT_TRUE(std::holds_alternative<ModelCallCancelled>(result));
  EXPECT_EQ(requests(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace assistant::turn
