#pragma once
// Streamed model calls: the assistant's model call (deltas, tool calls, a closing done frame)
// and the router's geometry calls (deltas, the done frame's data as the result). The framing and
// the frame readers are in stream_frames.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "nimbusway/error.hpp"
#include "nimbusway/stream_frames.hpp"

namespace http {
struct ResponseHead;
}

namespace nimbusway {

class NimbusWayClient;

bool is_event_stream(const http::ResponseHead& head);

// The request's body text as sent, with "stream": true; the messages are written from where
// they stand.
std::string assistant_turn_body(const ModelCallRequest& request);

boost::asio::awaitable<std::expected<ModelReply, NimbusWayError>> stream_model_call(
    const NimbusWayClient& client, const ModelCallRequest& request,
    std::function<void(std::string_view delta)> on_delta);

// A geometry reply runs as long as the service keeps sending; one that sends no byte for this
// long has stopped, and the call ends.
inline constexpr std::chrono::seconds kGeometrySilenceLimit{300};

// POST base+path with the body; a streamed reply gives the last done frame's data, a plain JSON
// reply its value. Each delta's text goes to `on_delta` when set. `clock` times the silence
// check (its monotonic now and its wait until a point of it).
boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> geometry_stream_call(
    const NimbusWayClient& client, std::string path, nlohmann::json body,
    std::function<void(std::string_view delta)> on_delta,
    std::shared_ptr<const base::Clock> clock = base::system_clock());

}  // namespace nimbusway
