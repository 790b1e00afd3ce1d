#pragma once
// A window stand-in for the tool flows' tests: records every call and answers from a script, in
// order; a step may run a hook first (a cancel arriving while the window works).
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "assistant/turn/window_caller.hpp"
#include "base/spawn.hpp"

namespace assistant::turn::testing {

struct ScriptedWindow {
  struct Step {
    window::WindowCallResult result;
    std::function<void()> before;
  };
  std::vector<std::pair<window::WindowMethod, nlohmann::json>> calls;
  std::deque<Step> script;

  static window::WindowCallResult answered(nlohmann::json value) {
    return {window::WindowCallResult::Kind::Answered, std::move(value), {}};
  }
  static window::WindowCallResult failed(std::string text) {
    return {window::WindowCallResult::Kind::Failed, nullptr, std::move(text)};
  }
  static window::WindowCallResult cancelled() { return {}; }

  static boost::asio::awaitable<window::WindowCallResult> answer(ScriptedWindow* self,
                                                                 window::WindowMethod method,
                                                                 nlohmann::json params) {
    self->calls.emplace_back(method, std::move(params));
    if (self->script.empty()) co_return failed("no scripted answer");
    Step step = std::move(self->script.front());
    self->script.pop_front();
    if (step.before) step.before();
    co_return step.result;
  }

  WindowCaller caller() {
    return [this](window::WindowMethod method, nlohmann::json params) {
      return answer(this, method, std::move(params));
    };
  }
};

// Runs one flow to its end on a fresh io_context.
template <class T>
T run_flow(boost::asio::awaitable<T> flow) {
  boost::asio::io_context io;
  auto done = base::spawn(boost::asio::make_strand(io), std::move(flow), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace assistant::turn::testing
