#pragma once
// One model-call step of a turn: the streamed call raced against the turn's cancel, its text
// forwarded as `text` events, and passing failures retried after the settings' pauses as long
// as nothing has been shown to the person.
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/hub.hpp"
#include "assistant/signal.hpp"
#include "nimbusway/error.hpp"
#include "nimbusway/stream.hpp"

namespace nimbusway {
class NimbusWayClient;
}

namespace assistant::turn {

struct ModelCallSettings {
  const nimbusway::NimbusWayClient* client = nullptr;
  hub::AssistantHub* hub = nullptr;
  // Pauses before the second and third attempts.
  std::vector<std::chrono::milliseconds> retry_pauses;
};

struct ModelCallCancelled {};
using ModelCallResult =
    std::variant<nimbusway::ModelReply, nimbusway::NimbusWayError, ModelCallCancelled>;

boost::asio::awaitable<ModelCallResult> model_call_step(const ModelCallSettings& settings,
                                                        CancelReceiver cancel, std::string turn_id,
                                                        nimbusway::ModelCallRequest request);

// Elapsed (true) or cancelled (false); the cancel wins when both are ready.
boost::asio::awaitable<bool> race_retry_sleep(CancelReceiver cancel,
                                              std::chrono::milliseconds pause);

}  // namespace assistant::turn
