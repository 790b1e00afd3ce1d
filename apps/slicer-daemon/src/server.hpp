#pragma once
// The daemon's control channel: a WebSocket at /rpc on 127.0.0.1. Connections are served one
// after another; a connection that has not sent a good hello within a few seconds is dropped,
// and once a connection with a good hello ends, the daemon stops serving.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rpc.hpp"

namespace slicer_daemon {

// Catches SIGTERM and SIGINT for as long as it lives and does nothing with them. serve() handles
// them while it runs; a hold made before it and kept to the process's end covers the time after
// serve() has returned, so that a termination arriving then cannot end the daemon half-way
// through its clean-up (the default action would) and leave its work folder behind.
class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  // Whether a termination has arrived since the hold was made.
  bool arrived();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Binds 127.0.0.1:`port` (0: any free port), calls `on_listening` with the bound port, then
// serves. Returns when the served connection has ended, or on SIGTERM or SIGINT, also one that
// `hold` caught before serving began.
int serve(std::uint16_t port, const std::string& token, const DaemonPaths& paths,
          TerminationHold& hold, const std::function<void(std::uint16_t)>& on_listening);

}  // namespace slicer_daemon
