#pragma once
// Requests of a running turn to the slicer window: sent as tool_request events through the hub,
// answered with agent.assistant.tool_result. A call waits for the first of the turn's cancel,
// the answer and its time-out, looked at in that order.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/hub.hpp"
#include "assistant/signal.hpp"

namespace assistant::window {

enum class WindowMethod : std::uint8_t {
  SceneState,
  ImportParts,
  Place,
  ApplyProjectSettings,
  ApplyObjectSettings,
  SelectPresets,
  Slice,
  PatternRecipe,
  BuildPart,
  ReadPart,
  MeasurePart,
  SectionPart,
  ViewPart,
  CheckInterference,
  EditOperations,
};
inline constexpr std::size_t kWindowMethodCount = 15;

// "window.scene_state", ...
std::string_view method_name(WindowMethod m);

// One time-out per method, in method order.
using WindowTimeouts = std::array<std::chrono::milliseconds, kWindowMethodCount>;
WindowTimeouts default_window_timeouts();

// The text the window sends to say the turn was cancelled on its side.
inline constexpr std::string_view kTurnCancelledText = "turn cancelled";

struct WindowCallResult {
  enum class Kind : std::uint8_t { Answered, Failed, Cancelled };
  Kind kind = Kind::Cancelled;
  nlohmann::json value;  // Answered: the answer (null when the window gave none)
  std::string error;     // Failed: the window's text or the time-out text
};

boost::asio::awaitable<WindowCallResult> call_window(hub::AssistantHub& hub,
                                                     const WindowTimeouts& timeouts,
                                                     CancelReceiver cancel, std::string turn_id,
                                                     WindowMethod method, nlohmann::json params);

// Completes once the turn is cancelled or its signal's sending side is gone.
boost::asio::awaitable<void> wait_cancel_signal(CancelReceiver cancel);

}  // namespace assistant::window
