#pragma once
// One assistant turn: the scene read from the window, then model calls and batches of tool calls
// until the turn has an outcome, which the turn's guard sends as the final event.
#include <chrono>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/download/limits.hpp"
#include "assistant/hub.hpp"
#include "assistant/intake/state.hpp"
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
  // The agent's assistant folder, where the intake and downloads write.
  std::filesystem::path assistant_dir{};
  // The agent's data folder: a caller's attachment that is one of its files is refused.
  std::filesystem::path data_dir{};
  // Pauses before the second and third attempts of a failed model call.
  std::vector<std::chrono::milliseconds> model_retry_pauses{};
  download::DownloadLimits download_limits{};
  window::WindowTimeouts window_timeouts = window::default_window_timeouts();
  std::shared_ptr<hub::AssistantHub> hub;
  // Absent in tests that need no presets: the turn then sees an empty catalog.
  std::shared_ptr<profile::store::PresetStore> presets{};
  // Without a download client the attachments are not taken in.
  std::shared_ptr<const download::DownloadClient> download_client{};
  // This turn's own copy of the agent's cloud client; absent when the agent has none, and the
  // turn then ends as not signed in.
  std::shared_ptr<const nimbusway::NimbusWayClient> cloud{};

  // Whether a sign-in session is stored: it may read and decrypt the keystore, so the turn asks
  // it on the blocking pool. Unset means signed in whenever there is a cloud client.
  std::function<bool()> session_stored{};
  // The runtime's blocking pool, where the sign-in check, the intake and placing read files and
  // meshes; without one (tests) the check runs in place, placing uses a one-thread pool of its
  // own and attachments are not taken in.
  boost::asio::thread_pool* blocking = nullptr;
};

// The spawned task body: always ends the turn through its guard.
boost::asio::awaitable<void> run_turn(TurnSettings settings, requests::SendParams params,
                                      CancelReceiver cancel);

// The turn's work, with the guard's conversation and ledger lent to it.
boost::asio::awaitable<TurnOutcome> turn_loop(const TurnSettings& settings,
                                              const requests::SendParams& params,
                                              CancelReceiver cancel, guard::StepReporter& reporter,
                                              Conversation& conversation, TurnLedger& ledger);

}  // namespace assistant::turn
