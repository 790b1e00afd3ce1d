#pragma once
// An error event as the tests and benchmarks of the outbox and its uploader queue it: every
// required field set, a message of `message_bytes` bytes.
#include <cstddef>
#include <string>

#include "error_outbox/event.hpp"

namespace error_outbox::testing {

inline ErrorEvent sample_event(std::string id, std::size_t message_bytes = 1) {
  ErrorEvent e;
  e.event_id = std::move(id);
  e.occurred_at = "2026-01-01T00:00:00.000Z";
  e.app = "revazi";
  e.kind = "agent_error";
  e.message = std::string(message_bytes, 'm');
  e.platform = {"linux", "x86_64"};
  e.install_id = "i";
  e.session_id = "s";
  return e;
}

}  // namespace error_outbox::testing
