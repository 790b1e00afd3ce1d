#include "assistant/turn/window_caller.hpp"

#include "assistant/turn/execute.hpp"
#include "assistant/turn/turn.hpp"

namespace assistant::turn {

WindowCaller window_caller(const execute::ToolContext& context) {
  // Not a coroutine: call_window takes its arguments by value, so the awaitable it returns
  // owns everything it needs whatever becomes of this closure.
  return [hub = context.settings.hub, &timeouts = context.settings.window_timeouts,
          cancel = context.cancel,
          turn_id = context.turn_id](window::WindowMethod method, nlohmann::json params) {
    return window::call_window(*hub, timeouts, cancel, turn_id, method, std::move(params));
  };
}

}  // namespace assistant::turn
