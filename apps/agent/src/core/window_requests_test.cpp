/*
 * Drives requests to the slicer window through their possible ends: answered, timed out, or
 * dropped by the asker. Each test subscribes to the event channel before asking, runs the
 * coroutine on a local io_context until no work is left, then reads the events that were sent. The
 * checks pair what the asker received with what the window was told, and confirm that an ended
 * request takes no further answer.
 */
#include "core/window_requests.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/spawn.hpp"

namespace window_requests {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// What one finished ask left behind; done tells an ask that completed without an answer from one
// that never completed.
struct Asked {
  std::string id;
  std::optional<json> answer;
  bool done = false;
};

// Runs one ask to its end; `meanwhile` runs once the request is out.
Asked ask_once(WindowRequests& w, std::chrono::milliseconds timeout,
               const std::function<void(const std::string&)>& meanwhile) {
  asio::io_context io;
  Asked out;
  auto make_event = [&out](const std::string& id) {
    out.id = id;
    return core::WindowEvent{core::window_event::NewProject{id}};
  };
  // The handlers hold references to locals of this function, which is sound because io.run()
  // returns only when the coroutine and posted work have ended.
  base::spawn(asio::make_strand(io), w.ask(make_event, timeout),
              [&out](std::exception_ptr e, std::optional<json> v) {
                EXPECT_FALSE(e);
                out.answer = std::move(v);
                out.done = true;
              });
  // Queued after the spawn, so the ask has already filled out.id by the time the lambda reads it.
  asio::post(io, [&] { meanwhile(out.id); });
  io.run();
  return out;
}

std::vector<json> drain(base::Receiver<core::WindowEvent>& rx) {
  std::vector<json> out;
  for (;;) {
    auto got = rx.try_recv();
    // Any status other than a value ends the drain, so it never waits for further events.
    if (got.status != base::RecvStatus::Value) return out;
    out.push_back(core::to_value(*got.value));
  }
}

TEST(WindowRequests, TheFirstAnswerIsTakenAndNoClosedFollows) {
  WindowRequests w(base::Broadcast<core::WindowEvent>(16));
  // Subscribing must come before the ask, since an event sent with no receiver is lost.
  auto rx = w.subscribe();
  // Starts as true so that the later check fails if the callback never runs.
  bool second = true;
  Asked asked = ask_once(w, 5s, [&](const std::string& id) {
    EXPECT_TRUE(w.answer(id, json{{"accepted", true}}));
    // The first answer removed the entry from the register, so this one finds nothing and returns
    // false even though the ask has not resumed yet.
    second = w.answer(id, json{{"accepted", false}});
  });
  ASSERT_TRUE(asked.done);
  EXPECT_FALSE(second);
  EXPECT_EQ(asked.id.size(), 26u);
  EXPECT_EQ(asked.answer, (json{{"accepted", true}}));
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"type", "NewProject"}, {"request_id", asked.id}}));
  EXPECT_FALSE(w.answer(asked.id, json(true)));
}

TEST(WindowRequests, AnUnansweredRequestClosesAndRefusesLateAnswers) {
  WindowRequests w(base::Broadcast<core::WindowEvent>(16));
  auto rx = w.subscribe();
  // Nobody answers, so the 20 ms timer wins the race; the ask then erases its entry and sends
  // Closed as the second event.
  Asked asked = ask_once(w, 20ms, [](const std::string&) {});
  ASSERT_TRUE(asked.done);
  EXPECT_FALSE(asked.answer);
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (json{{"type", "Closed"}, {"request_id", asked.id}}));
  EXPECT_FALSE(w.answer(asked.id, json{{"accepted", true}}));
  EXPECT_FALSE(w.answer("unknown", json(nullptr)));
}

TEST(WindowRequests, TheWindowIsOpenWhileAUiConnectionIsCounted) {
  WindowRequests w(base::Broadcast<core::WindowEvent>(16));
  EXPECT_FALSE(w.window_open());
  w.count_in();
  w.count_in();
  // Two in and one out leaves a count of 1, still open; only the next count_out brings it to 0.
  w.count_out();
  EXPECT_TRUE(w.window_open());
  w.count_out();
  EXPECT_FALSE(w.window_open());
}

// A request whose asker is dropped is withdrawn at once: the window is told it is closed and
// can no longer answer it.
TEST(WindowRequests, ADroppedAskerWithdrawsItsRequest) {
  WindowRequests w(base::Broadcast<core::WindowEvent>(16));
  auto rx = w.subscribe();
  asio::io_context io;
  asio::cancellation_signal drop;
  std::string id;
  bool ended_by_drop = false;
  auto make_event = [&id](const std::string& request_id) {
    id = request_id;
    return core::WindowEvent{core::window_event::NewProject{request_id}};
  };
  // With a limit of 600 s the timer cannot be what ends this ask. The slot bound to the completion
  // handler carries the signal into the coroutine, whose wait then throws; ask withdraws the
  // entry, sends Closed and rethrows, which is why the handler sees an exception.
  base::spawn(
      asio::make_strand(io), w.ask(make_event, 600s),
      asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr e, std::optional<json>) {
        ended_by_drop = e != nullptr;
      }));
  asio::post(io, [&] { drop.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(ended_by_drop);
  EXPECT_FALSE(w.answer(id, json{{"accepted", true}}));
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (json{{"type", "NewProject"}, {"request_id", id}}));
  EXPECT_EQ(events[1], (json{{"type", "Closed"}, {"request_id", id}}));
}

}  // namespace
}  // namespace window_requests
