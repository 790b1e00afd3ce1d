// Window calls of a turn: the answer, the window's errors, the time-out and the cancel, with the
// fixed order in which they win when several are ready at once.
#include "assistant/window.hpp"

#include <functional>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/spawn.hpp"
#include "base/ulid.hpp"

namespace assistant::window {
namespace {

namespace asio = boost::asio;
using Kind = WindowCallResult::Kind;

// Each test gets its own hub with the open turn "t1". The hub, the cancel receiver and seen_ last
// through several run() calls of one test, so a cancel or a call id from one call is still there
// in the next.
class WindowCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cancel_ = *hub_.begin_turn("t1", "t1");
    timeouts_ = default_window_timeouts();
  }

  // Runs one call; `on_request` runs on the io thread once the tool_request event is out.
  WindowCallResult run(WindowMethod method,
                       std::function<void(const std::string& call_id)> on_request) {
    // The coroutine and the waker hold this function's locals by reference. That works because
    // io_.run() returns only when no work is left, so the call has ended before out is returned.
    WindowCallResult out;
    base::spawn(
        asio::make_strand(io_),
        [&]() -> asio::awaitable<void> {
          out = co_await call_window(hub_, timeouts_, cancel_, "t1", method,
                                     nlohmann::json::object());
        },
        asio::detached);
    // The waker only posts, so the event is received and on_request runs from the io loop and not
    // inside the hub's own send. The next run() replaces the waker, which refers to this call's
    // on_request.
    rx_.set_waker([&] {
      asio::post(io_, [&] {
        auto ev = rx_.try_recv();
        if (!ev.value) return;
        const auto& req = std::get<core::assistant_event::ToolRequest>(ev.value->body);
        seen_.push_back(req.call_id);
        if (on_request) on_request(req.call_id);
      });
    });
    io_.run();
    // A finished run() leaves the context stopped; without the restart a second call in the same
    // test would not execute.
    io_.restart();
    return out;
  }

  // rx_ and hub_ are built from events_, so events_ must stay declared before them.
  base::Broadcast<core::AssistantEvent> events_{256};
  base::Receiver<core::AssistantEvent> rx_ = events_.subscribe();
  hub::AssistantHub hub_{events_};
  CancelReceiver cancel_;
  WindowTimeouts timeouts_;
  asio::io_context io_;
  std::vector<std::string> seen_;
};

TEST_F(WindowCallTest, AnswersAndWindowErrors) {
  auto answered = run(WindowMethod::SceneState, [&](const std::string& id) {
    EXPECT_TRUE(
        hub_.deliver_tool_result("t1", id, nlohmann::json{{"objects", nlohmann::json::array()}}));
  });
  EXPECT_EQ(answered.kind, Kind::Answered);
  EXPECT_EQ(answered.value, (nlohmann::json{{"objects", nlohmann::json::array()}}));
  // The answer used up the request, so a second delivery under the same id is refused.
  EXPECT_FALSE(hub_.deliver_tool_result("t1", seen_.at(0), nlohmann::json(1)));

  // Only the exact text counts as a cancel: a capital letter or an added full stop makes it an
  // ordinary failure, whose text is kept word for word.
  const std::pair<std::string, Kind> errors[] = {{"turn cancelled", Kind::Cancelled},
                                                 {"Turn cancelled", Kind::Failed},
                                                 {"turn cancelled.", Kind::Failed},
                                                 {"окно не сообщило причину ошибки", Kind::Failed}};
  for (const auto& [text, kind] : errors) {
    auto r = run(WindowMethod::Slice,
                 [&, t = text](const std::string& id) { hub_.deliver_tool_result("t1", id, t); });
    EXPECT_EQ(r.kind, kind) << text;
    if (kind == Kind::Failed) {
      EXPECT_EQ(r.error, text);
    }
  }
  // One SceneState call and four Slice calls make five ids.
  ASSERT_EQ(seen_.size(), 5u);
  EXPECT_TRUE(base::is_ulid(seen_[0]));
  EXPECT_NE(seen_[0], seen_[1]);
}

TEST_F(WindowCallTest, TimeOutNamesTheMethodAndForgetsTheRequest) {
  timeouts_[static_cast<std::size_t>(WindowMethod::SceneState)] = std::chrono::milliseconds(20);
  auto r = run(WindowMethod::SceneState, nullptr);
  EXPECT_EQ(r.kind, Kind::Failed);
  // The text gives whole seconds, so 20 ms reads as 0s.
  EXPECT_EQ(r.error, "the window did not answer window.scene_state in 0s");
  EXPECT_FALSE(hub_.deliver_tool_result("t1", seen_.at(0), nlohmann::json(1)));
  // Index 6 is Slice, counted from SceneState at 0.
  EXPECT_EQ(default_window_timeouts()[6], std::chrono::seconds(900));
}

TEST_F(WindowCallTest, CancelWinsOverAnAnswerThatIsAlsoThere) {
  // Both deliveries happen in one handler on the only io thread, so the waiting call resumes with
  // the answer and the cancel both ready.
  auto r = run(WindowMethod::Place, [&](const std::string& id) {
    EXPECT_TRUE(hub_.deliver_tool_result("t1", id, nlohmann::json(1)));
    EXPECT_TRUE(hub_.cancel_turn("t1"));
  });
  EXPECT_EQ(r.kind, Kind::Cancelled);
  // Once cancelled, nothing more is sent.
  auto again = run(WindowMethod::Place, nullptr);
  EXPECT_EQ(again.kind, Kind::Cancelled);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(WindowCallTest, CancelWhileWaitingAndTheCancelWait) {
  auto r = run(WindowMethod::Slice, [&](const std::string&) { hub_.cancel_turn("t1"); });
  EXPECT_EQ(r.kind, Kind::Cancelled);
  bool done = false;
  base::spawn(
      asio::make_strand(io_),
      [&]() -> asio::awaitable<void> {
        // The turn is already cancelled here, so the wait has to notice a past cancel and not only
        // a new one.
        co_await wait_cancel_signal(cancel_);
        done = true;
      },
      asio::detached);
  io_.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace assistant::window
