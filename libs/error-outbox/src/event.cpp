/*
 * Shapes one error event for its two outputs, the outbox file and the upload. The record shapes
 * drive both directions: to_file_text and from_file_text use them directly, while to_wire_value
 * serializes an adjusted copy through the same shape and then drops the key that is for the file
 * only. Capping and wire conversion work on copies, so the event they are called on stays
 * unchanged.
 */
#include "error_outbox/event.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "record/record.hpp"

namespace error_outbox {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx: 0x96 is one, the lead byte 0xD0 is not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The first `max_chars` characters (scalar values) of valid UTF-8 text.
void keep_first_chars(std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Cuts at the lead byte of the first character too many, so the last one kept has all its
    // bytes. With 3000 two-byte characters and a limit of 2048 the cut falls at byte 4096; text of
    // exactly the limit never gets here.
    if (chars == max_chars) {
      text.resize(i);
      return;
    }
    ++chars;
  }
}

}  // namespace

std::string cap_log_tail(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // For 40000 bytes and a cap of 32768 the tail starts at 7232; if that byte continues a
  // character, the start moves on and the result is a little shorter than the cap.
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& Platform::record_shape() {
  using R = Platform;
  static const auto shape =
      record::Shape::record<R>("Platform", {
                                               record::field("os", &R::os),
                                               record::field("arch", &R::arch),
                                           });
  return shape;
}

const record::Shape& ErrorLogs::record_shape() {
  using R = ErrorLogs;
  static const auto shape = record::Shape::record<R>(
      "ErrorLogs", {
                       record::field("agent", &R::agent, record::omit_none),
                       record::field("host", &R::host, record::omit_none),
                   });
  return shape;
}

const record::Shape& ErrorEvent::record_shape() {
  using R = ErrorEvent;
  // The order of this list is the key order of the file. An empty omit_none field writes no key; a
  // defaulted one is always written but may be missing when read.
  static const auto shape = record::Shape::record<R>(
      "ErrorEvent", {
                        record::field("event_id", &R::event_id),
                        record::field("occurred_at", &R::occurred_at),
                        record::field("app", &R::app),
                        record::field("kind", &R::kind),
                        record::field("message", &R::message),
                        record::field("code", &R::code, record::omit_none),
                        record::field("context", &R::context, record::defaulted),
                        record::field("stack", &R::stack, record::omit_none),
                        record::field("versions", &R::versions, record::defaulted),
                        record::field("platform", &R::platform),
                        record::field("install_id", &R::install_id),
                        record::field("session_id", &R::session_id),
                        record::field("suppressed", &R::suppressed, record::defaulted),
                        record::field("logs", &R::logs, record::omit_none),
                        record::field("attach_agent_log", &R::attach_agent_log, record::defaulted),
                    });
  return shape;
}
// clang-format on

ErrorEvent ErrorEvent::capped() const {
  ErrorEvent out = *this;
  // Counted in characters, so the message may take up to four times as many bytes.
  keep_first_chars(out.message, kMaxMessageChars);
  if (out.stack) out.stack->resize(base::utf8_prefix(*out.stack, kMaxStackBytes).size());
  if (out.logs) {
    if (out.logs->agent) out.logs->agent = cap_log_tail(std::move(*out.logs->agent));
    if (out.logs->host) out.logs->host = cap_log_tail(std::move(*out.logs->host));
  }
  return out;
}

record::Value ErrorEvent::to_wire_value(const std::optional<std::string>& agent_log_tail,
                                        bool include_logs) const {
  ErrorEvent copy = *this;
  if (!include_logs) {
    copy.logs.reset();
  } else {
    ErrorLogs logs = copy.logs.value_or(ErrorLogs{});
    if (copy.attach_agent_log) {
      // Cleared first, so that without a fresh tail the stored one is not sent in its place.
      logs.agent.reset();
      if (agent_log_tail) logs.agent = cap_log_tail(*agent_log_tail);
    }
    // With neither log left the key is dropped instead of sent as an empty object.
    if (logs.agent || logs.host) {
      copy.logs = std::move(logs);
    } else {
      copy.logs.reset();
    }
  }
  auto value = record::write_value(copy);
  if (!value) throw std::logic_error("ErrorEvent always serializes");
  // The shape is shared with the file, which must keep this flag for the uploader, so it is
  // removed only here.
  value->erase("attach_agent_log");
  return std::move(*value);
}

std::string to_file_text(const ErrorEvent& event) { return record::to_text(event); }

std::expected<ErrorEvent, std::string> from_file_text(std::string_view text) {
  auto event = record::from_text<ErrorEvent>(text);
  if (!event) return std::unexpected(event.error().text());
  return std::move(*event);
}

}  // namespace error_outbox
