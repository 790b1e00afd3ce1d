#pragma once
// One assistant turn: the scene read from the window, then model calls and batches of tool calls
// until the turn has an outcome, which the turn's guard sends as the final event.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "assistant/hub.hpp"
#include "assistant/signal.hpp"
#include "assistant/turn/guard.hpp"
#include "assistant/turn/outcome.hpp"
#include "assistant/window.hpp"
#include "requests/assistant_params.hpp"

namespace nimbusway {
class NimbusWayClient;
}
namespace boost::asio {
class thread_pool;
}
namespace profile::store {
class PresetStore;
}

namespace assistant::turn {

inline constexpr std::uint64_t kModelCallBudget = 40;
inline constexpr std::uint64_t kVariantsModelCallBudget = 60;
// Marked questions the model may ask when its reply does not say.
inline constexpr std::uint64_t kDefaultMarkedQuestions = 2;

struct TurnSettings {
  std::shared_ptr<hub::AssistantHub> hub;
  // Absent when the agent has no cloud client.
  std::shared_ptr<const nimbusway::NimbusWayClient> client;
  // Whether a sign-in session is stored; asked without network before anything else is done.
  std::function<bool()> session_stored;
  std::vector<std::chrono::milliseconds> retry_pauses;
  window::WindowTimeouts window_timeouts = window::default_window_timeouts();
  // Absent in tests that need no presets: the turn then sees an empty catalog.
  std::shared_ptr<profile::store::PresetStore> presets;
  // The runtime's blocking pool, where placing reads and searches meshes; without one (tests)
  // placing uses a one-thread pool of its own.
  boost::asio::thread_pool* blocking = nullptr;
};

// The spawned task body: always ends the turn through its guard.
boost::asio::awaitable<void> run_turn(TurnSettings settings, requests::SendParams params,
                                      CancelReceiver cancel);

// The turn's work, with the guard's conversation and ledger lent to it.
boost::asio::awaitable<TurnOutcome> turn_loop(const TurnSettings& settings,
                                              const requests::SendParams& params,
                                              CancelReceiver cancel,
                                              guard::StepReporter& reporter,
                                              Conversation& conversation, TurnLedger& ledger);

}  // namespace assistant::turn
