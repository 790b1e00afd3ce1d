#pragma once
// The event-stream framing of the cloud's streamed replies (frames end at LF LF), the frame
// readers, and the reader of a model reply stream fed in pieces. Pure: no transfer here, so the
// readers can be driven with any bytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbusway/error.hpp"

namespace nimbusway {

// An unfinished frame may not grow beyond this; the call then ends with a decode error.
inline constexpr std::size_t kMaxPendingFrameBytes = 8u << 20;

// The receive buffer of one stream. The search for the frame end resumes where the previous one
// stopped, so a frame arriving in many small chunks costs linear time.
class SseBuffer {
 public:
  void append(std::string_view piece) { buf_.append(piece); }
  // The complete frames, as text (invalid UTF-8 replaced), in order.
  std::vector<std::string> take_frames();
  // Bytes of the unfinished frame.
  std::size_t pending() const { return buf_.size(); }

 private:
  std::string buf_;
  std::size_t scanned_ = 0;
};

// The same cutting on a plain buffer, which keeps the bytes after the last frame.
std::vector<std::string> take_sse_frames(std::string& buffer);

struct SseFields {
  std::optional<std::string> event;
  std::optional<std::string> data;
};
SseFields read_sse_fields(std::string_view frame);

struct SseFrame {
  std::string event;
  nlohmann::json data;
};

// The model call's frame reader: nothing, a frame, or a decode error for an unreadable done,
// error or tool_call frame.
std::expected<std::optional<SseFrame>, NimbusWayError> parse_stream_frame(std::string_view frame);
// The geometry streams' reader: a frame only when it has an event and JSON data.
std::optional<SseFrame> parse_sse_frame(std::string_view frame);
NimbusWayError provider_error(const nlohmann::json& data);
// The decode error of a frame beyond kMaxPendingFrameBytes.
NimbusWayError frame_too_large();

struct StreamedToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const StreamedToolCall&) const = default;
};
std::expected<StreamedToolCall, NimbusWayError> parse_tool_call_frame(const nlohmann::json& data);
std::optional<std::uint64_t> read_marked_questions(const nlohmann::json& data);

// A message of a model request, shared with the conversation it came from: requests of one turn
// carry the same messages (and the pictures in them) without copying them.
using SharedMessage = std::shared_ptr<const nlohmann::json>;

struct ModelCallRequest {
  std::vector<SharedMessage> messages;
  nlohmann::json context;
  std::string turn_id;
  std::string cycle_id;
  std::optional<std::string> locale;
};

struct ModelReply {
  std::string text;
  std::vector<StreamedToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<std::uint64_t> marked_questions;
};

// Reads one model reply stream fed in pieces; the reader the call uses, exposed for tests.
class ModelStreamReader {
 public:
  ModelStreamReader(const ModelCallRequest& request, std::function<void(std::string_view)> on_delta)
      : request_(request), on_delta_(std::move(on_delta)) {}
  // False once the call has ended (done, error or a bad frame): the rest is not read.
  bool feed(std::string_view piece);
  // The outcome after the body ended (or feed returned false).
  std::expected<ModelReply, NimbusWayError> finish();

 private:
  const ModelCallRequest& request_;
  std::function<void(std::string_view)> on_delta_;
  SseBuffer buffer_;
  ModelReply reply_;
  std::optional<std::expected<ModelReply, NimbusWayError>> ended_;
};

}  // namespace nimbusway
