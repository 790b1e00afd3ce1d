#pragma once
// The daemon's control channel: a WebSocket at /rpc on 127.0.0.1. Connections are served one
// after another; a connection that has not sent a good hello within a few seconds is dropped,
// and once a connection with a good hello ends, the daemon stops serving.
#include <cstdint>
#include <functional>
#include <string>

#include "rpc.hpp"

namespace slicer_daemon {

// Binds 127.0.0.1:`port` (0: any free port), calls `on_listening` with the bound port, then
// serves. Returns when the served connection has ended.
int serve(std::uint16_t port, const std::string& token, const DaemonPaths& paths,
          const std::function<void(std::uint16_t)>& on_listening);

}  // namespace slicer_daemon
