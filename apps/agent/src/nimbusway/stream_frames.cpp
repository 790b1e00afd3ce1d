/*
 * Cuts received bytes into event-stream frames, decodes their event and JSON data, and assembles a
 * model reply from them. SseBuffer hands out complete frames and keeps the unfinished tail;
 * read_sse_fields splits a frame, and the two parsers above it differ in how strictly they treat
 * unreadable data. ModelStreamReader::feed applies the frames to reply_ in order of arrival until
 * it sets ended_, and finish then hands that outcome out.
 */
#include "nimbusway/stream_frames.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "record/json.hpp"

namespace nimbusway {
namespace {

const base::log::Logger kLog{"vantrel_revazi_agent::nimbusway::client"};

}  // namespace

NimbusWayError frame_too_large() {
  static const NimbusWayError error = NimbusWayError::decode(
      "event stream frame larger than " + std::to_string(kMaxPendingFrameBytes) + " bytes");
  return error;
}

std::vector<std::string> SseBuffer::take_frames() {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A pair may straddle the previous scan's end: step back one byte.
  std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  while (true) {
    const auto pos = buf_.find("\n\n", from);
    if (pos == std::string::npos) break;
    // Converted per complete frame and not per chunk, so a character split between two chunks is
    // whole again by now. The text keeps its closing LF LF.
    out.push_back(base::utf8_lossy(std::string_view(buf_).substr(start, pos + 2 - start)));
    start = pos + 2;
    from = start;
  }
  // The frames taken are erased in one go, which moves the remaining bytes once however many
  // frames there were.
  if (start > 0) buf_.erase(0, start);
  // What is left holds no complete pair. After "ab" and one LF this is 3; if the next piece starts
  // with LF, the search resumes at 2 and finds the pair.
  scanned_ = buf_.size();
  return out;
}

std::vector<std::string> take_sse_frames(std::string& buffer) {
  SseBuffer b;
  b.append(buffer);
  auto frames = b.take_frames();
  std::size_t consumed = 0;
  // Finds the ends again in the raw bytes, because the returned text can differ in length: one
  // invalid byte becomes a three-byte replacement character. There is one pair for each frame, so
  // find succeeds.
  for (std::size_t i = 0, from = 0; i < frames.size(); ++i) {
    const auto pos = buffer.find("\n\n", from);
    consumed = pos + 2;
    from = consumed;
  }
  buffer.erase(0, consumed);
  return frames;
}

SseFields read_sse_fields(std::string_view frame) {
  SseFields f;
  while (!frame.empty()) {
    const auto nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    frame = nl == std::string_view::npos ? std::string_view{} : frame.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      f.event = std::string(base::trim_white_space(line.substr(6)));
    } else if (line.starts_with("data:")) {
      f.data = std::string(base::trim_white_space(line.substr(5)));
    }
  }
  return f;
}

std::expected<std::optional<SseFrame>, NimbusWayError> parse_stream_frame(std::string_view frame) {
  SseFields f = read_sse_fields(frame);
  if (!f.event) return std::optional<SseFrame>{};
  if (f.data) {
    if (auto v = record::parse(*f.data))
      return std::optional<SseFrame>(SseFrame{*f.event, std::move(*v)});
  }
  // These events decide the outcome or carry a tool call, so losing one silently would give a
  // wrong reply. A delta or an unknown event with missing or bad data is skipped below.
  if (*f.event == "done" || *f.event == "error" || *f.event == "tool_call") {
    return std::unexpected(NimbusWayError::decode(
        *f.event +
        " frame with unreadable data: " + truncate_text(base::trim_white_space(frame), 200)));
  }
  return std::optional<SseFrame>{};
}

std::optional<SseFrame> parse_sse_frame(std::string_view frame) {
  SseFields f = read_sse_fields(frame);
  if (!f.event || !f.data) return std::nullopt;
  auto v = record::parse(*f.data);
  if (!v) return std::nullopt;
  return SseFrame{*f.event, std::move(*v)};
}

// The status is fixed at 502, whatever the HTTP status of the stream was; a message that isn't a
// string gives way to the general text.
NimbusWayError provider_error(const nlohmann::json& data) {
  if (data.is_object()) {
    if (auto it = data.find("message"); it != data.end() && it->is_string()) {
      return NimbusWayError::server(502, it->get<std::string>());
    }
  }
  return NimbusWayError::server(502, "AI provider request failed");
}

std::expected<StreamedToolCall, NimbusWayError> parse_tool_call_frame(const nlohmann::json& data) {
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text_of("id");
  auto name = text_of("name");
  // An empty id or name counts as missing, while missing or non-text arguments become an empty
  // string.
  if (!id || id->empty() || !name || name->empty()) {
    return std::unexpected(NimbusWayError::decode("tool_call frame without id or name: " +
                                                  truncate_text(record::to_compact(data), 200)));
  }
  return StreamedToolCall{*id, *name, text_of("arguments").value_or("")};
}

std::optional<std::uint64_t> read_marked_questions(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  auto limits = data.find("limits");
  if (limits == data.end() || !limits->is_object()) return std::nullopt;
  auto mq = limits->find("marked_questions");
  if (mq == limits->end()) return std::nullopt;
  if (mq->is_number_unsigned()) return mq->get<std::uint64_t>();
  // Covers a non-negative number stored as signed, as a value built in code can be. So 3 is
  // accepted either way, while -1 and 2.5 give nothing.
  if (mq->is_number_integer() && mq->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(mq->get<std::int64_t>());
  }
  return std::nullopt;
}

bool ModelStreamReader::feed(std::string_view piece) {
  // The first outcome stands; bytes fed after it are ignored.
  if (ended_) return false;
  buffer_.append(piece);
  for (auto& frame : buffer_.take_frames()) {
    auto parsed = parse_stream_frame(frame);
    if (!parsed) {
      ended_ = std::unexpected(parsed.error());
      return false;
    }
    if (!*parsed) continue;
    SseFrame& f = **parsed;
    if (f.event == "delta") {
      if (f.data.is_object()) {
        if (auto it = f.data.find("text"); it != f.data.end() && it->is_string()) {
          const std::string& text = it->get_ref<const std::string&>();
          // Added to the reply before the callback runs, so the deltas passed on, joined together,
          // equal the final text.
          reply_.text += text;
          if (on_delta_) on_delta_(text);
        }
      }
    } else if (f.event == "tool_call") {
      auto call = parse_tool_call_frame(f.data);
      if (!call) {
        ended_ = std::unexpected(call.error());
        return false;
      }
      reply_.tool_calls.push_back(std::move(*call));
    } else if (f.event == "error") {
      ended_ = std::unexpected(provider_error(f.data));
      return false;
    } else if (f.event == "done") {
      std::string usage = "null";
      if (f.data.is_object()) {
        if (auto it = f.data.find("usage"); it != f.data.end()) usage = record::to_compact(*it);
        if (auto it = f.data.find("finish_reason"); it != f.data.end() && it->is_string()) {
          reply_.finish_reason = it->get<std::string>();
        }
      }
      kLog.debug(
          "assistant: model call done",
          {{"turn_id", request_.turn_id}, {"cycle_id", request_.cycle_id}, {"usage", usage}});
      reply_.marked_questions = read_marked_questions(f.data);
      // The reply is handed over on done alone: after an error the partial text stays behind. Any
      // frames after done in the same piece are dropped.
      ended_ = std::move(reply_);
      return false;
    }
  }
  // Measured after the complete frames are taken out, so a large piece made of many small frames
  // passes; the limit of 8388608 bytes applies to the unfinished one.
  if (buffer_.pending() > kMaxPendingFrameBytes) {
    ended_ = std::unexpected(frame_too_large());
    return false;
  }
  return true;
}

std::expected<ModelReply, NimbusWayError> ModelStreamReader::finish() {
  // Moves the outcome out, so call this once per stream.
  if (ended_) return std::move(*ended_);
  // stream_model_call compares against this exact text, so the two must change together.
  return std::unexpected(NimbusWayError::decode("stream ended without a done frame"));
}

}  // namespace nimbusway
