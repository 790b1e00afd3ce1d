#pragma once
// agent.traceability.download_recording: the request stage. Reads the run and the destination,
// asks the production journal for the recording's grant, downloads the stream from storage and
// awaits the blocking stage (traceability/recording.hpp) that decrypts, verifies and moves the
// file into place.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}

namespace dispatch::cloud::recording {

// The family's table.
const MethodTable& table();

boost::asio::awaitable<server::DispatchResult> download_recording(const Call& call);

}  // namespace dispatch::cloud::recording
