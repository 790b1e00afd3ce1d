#pragma once
// The one record of client error reporting. An event is built and capped once by the reporter,
// stored as one compact JSON file (keys in declaration order) and read back by the uploader, which
// sends its wire form (keys sorted, no `attach_agent_log`).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "record/fwd.hpp"
#include "record/value.hpp"

namespace error_outbox {

struct Platform {
  std::string os;
  std::string arch;
  static const record::Shape& record_shape();
};

struct ErrorLogs {
  std::optional<std::string> agent;  // tail of the agent's own log
  std::optional<std::string> host;   // tail of the slicer application's log; kept, never made
  static const record::Shape& record_shape();
};

// Caps applied by ErrorEvent::capped.
inline constexpr std::size_t kMaxMessageChars = 2048;
inline constexpr std::size_t kMaxStackBytes = 16384;
inline constexpr std::size_t kMaxLogBytes = 32768;

struct ErrorEvent {
  std::string event_id;
  std::string occurred_at;
  std::string app;
  std::string kind;
  std::string message;
  std::optional<std::string> code;
  std::map<std::string, record::Value> context;
  std::optional<std::string> stack;
  std::map<std::string, record::Value> versions;
  Platform platform;
  std::string install_id;
  std::string session_id;
  std::uint64_t suppressed = 0;
  std::optional<ErrorLogs> logs;
  // True when the reporter had no log source: the uploader attaches the tail when sending.
  bool attach_agent_log = false;

  static const record::Shape& record_shape();

  // The event with its message, stack and log tails cut to their caps on character boundaries.
  ErrorEvent capped() const;

  // The object sent for this event: keys sorted, never `attach_agent_log`; `logs` only with
  // include_logs, and then with `agent` replaced by `agent_log_tail` when the event asked for it.
  record::Value to_wire_value(const std::optional<std::string>& agent_log_tail,
                              bool include_logs) const;
};

// The outbox file body: compact, keys in declaration order.
std::string to_file_text(const ErrorEvent& event);

// Reads one outbox file: one document, repeated field keys refused, unknown keys skipped. The
// error is the reader's text with its position.
std::expected<ErrorEvent, std::string> from_file_text(std::string_view text);

// The last at most `max_bytes` bytes of `text`, starting on a whole character.
std::string cap_log_tail(std::string text, std::size_t max_bytes = kMaxLogBytes);

}  // namespace error_outbox
