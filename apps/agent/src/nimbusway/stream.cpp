/*
 * Posts a JSON body and reads the answer while it is still arriving, in one coroutine for model
 * calls and one for geometry calls. Both get a token, build the request and hang two callbacks on
 * it: the head callback decides whether the body is an event stream, and the body callback either
 * collects plain bytes or hands them to the frame readers. Once the transfer is over, the
 * coroutine turns StreamState, what the frames gave and the transfer's own error into one result.
 * The geometry call also races the transfer against a watch on the time of the last byte.
 */
#include "nimbusway/stream.hpp"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "http/client.hpp"
#include "nimbusway/bodies.hpp"
#include "nimbusway/client.hpp"
#include "record/json.hpp"

namespace nimbusway {

bool is_event_stream(const http::ResponseHead& head) {
  auto ct = head.header("Content-Type");
  if (!ct) return false;
  for (unsigned char c : *ct) {
    // A value with a byte outside tab and printable ASCII counts as no content type at all.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  // 17 is the length of the prefix, so a value with parameters, such as "text/event-stream;
  // charset=utf-8", passes too.
  return ct->size() >= 17 && ct->starts_with("text/event-stream");
}

std::string assistant_turn_body(const ModelCallRequest& request) {
  // Keys in ascending order: context, locale | messages | stream, turn_id. The members around
  // the messages go through the writer; the messages are appended one by one, so their pictures
  // are written once, into the body, and never copied into a tree first.
  nlohmann::json head = nlohmann::json::object();
  head["context"] = request.context;
  if (request.locale) head["locale"] = *request.locale;
  nlohmann::json tail = nlohmann::json::object();
  tail["stream"] = true;
  std::string turn;
  std::size_t i = 0, count = 0;
  const std::string& cycle = request.cycle_id;
  // Builds the turn id from at most 64 code points of the cycle id. A multi-byte character becomes
  // a single underscore, because it advances i by more than one: "cycle 1" gives "cycle_1".
  while (i < cycle.size() && count < 64) {
    const std::size_t start = i;
    base::next_code_point(cycle, i);
    const bool keep = i - start == 1 && (std::isalnum(static_cast<unsigned char>(cycle[start])) ||
                                         cycle[start] == '-' || cycle[start] == '_');
    turn += keep ? cycle[start] : '_';
    ++count;
  }
  if (!turn.empty()) tail["turn_id"] = turn;
  std::string out = record::to_compact(head);
  // The head holds at least the context, so its closing brace can become a comma:
  // {"context":{"k":1}} turns into {"context":{"k":1}, and the array follows.
  out.back() = ',';
  out += "\"messages\":[";
  for (std::size_t m = 0; m < request.messages.size(); ++m) {
    if (m > 0) out += ',';
    // A null pointer still takes its place in the array, which keeps the commas and the positions
    // of the others right.
    if (request.messages[m]) {
      record::append_compact(out, *request.messages[m]);
    } else {
      out += "null";
    }
  }
  out += "],";
  const std::string rest = record::to_compact(tail);
  // Skips the tail's opening brace, which joins both halves into one object. The tail has "stream"
  // at least, so the comma after the array is followed by a member.
  out.append(rest, 1, std::string::npos);
  return out;
}

namespace {

// What a streamed call saw of the reply while the transfer ran.
struct StreamState {
  // Tells a transfer that failed before any reply (reported as "POST ...") from one that broke off
  // in the body.
  bool head_seen = false;
  bool streaming = false;
  int status = 0;
  std::string body;  // a reply that is not a stream
};

// The outcome of a reply that is not an event stream, read whole.
std::expected<nlohmann::json, NimbusWayError> plain_reply(const StreamState& st) {
  // The status is checked before the body is parsed, so an error reply keeps its status whether or
  // not its body is JSON.
  if (st.status < 200 || st.status > 299) {
    return std::unexpected(NimbusWayError::server(static_cast<std::uint16_t>(st.status),
                                                  truncate_text(st.body, 1000)));
  }
  auto v = record::parse(st.body);
  if (!v) {
    return std::unexpected(
        NimbusWayError::decode(v.error().text() + "; body=" + truncate_text(st.body, 500)));
  }
  return std::move(*v);
}

}  // namespace

boost::asio::awaitable<std::expected<ModelReply, NimbusWayError>> stream_model_call(
    const NimbusWayClient& client, const ModelCallRequest& request,
    std::function<void(std::string_view delta)> on_delta) {
  auto token = co_await client.token();
  if (!token) co_return std::unexpected(token.error());
  const std::string url = client.base_url() + "/v1/ai/assistant-turn";
  http::Request req = client.build_stream_request(url, *token, assistant_turn_body(request));
  StreamState st;
  // The reader keeps a reference to the request, and the callbacks below refer to locals of this
  // coroutine; the caller's request must therefore stay alive until the call has finished.
  ModelStreamReader reader(request, std::move(on_delta));
  req.on_head = [&](const http::ResponseHead& head) {
    st.head_seen = true;
    st.status = head.status;
    // A reply outside 2xx is collected as a plain body even when labelled an event stream, so that
    // plain_reply can report its status and text.
    st.streaming = head.status >= 200 && head.status <= 299 && is_event_stream(head);
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (!st.streaming) {
      st.body.append(piece);
      return true;
    }
    return reader.feed(piece);
  };
  auto resp = co_await client.send(std::move(req), false);
  // The reader's verdict comes before the transfer's: when feed returned false, the reader already
  // holds the real outcome, whatever resp says about the interrupted transfer.
  if (st.streaming) {
    auto outcome = reader.finish();
    // This text must match the one in ModelStreamReader::finish. It singles out a stream that just
    // stopped, where a transfer error, if there is one, explains more than the missing done frame.
    const bool ended_early =
        !outcome && outcome.error().detail() == "stream ended without a done frame";
    if (!resp && ended_early) {
      co_return std::unexpected(NimbusWayError::http("read stream: " + resp.error().detail()));
    }
    co_return outcome;
  }
  if (!resp) {
    if (st.head_seen) {
      co_return std::unexpected(NimbusWayError::http("read body: " + resp.error().detail()));
    }
    co_return std::unexpected(NimbusWayError::http("POST " + url + ": " + resp.error().detail()));
  }
  // No plain reply is a success here: a 503 comes back as a server error, and a 200 with {"a":1}
  // as a decode error quoting that JSON.
  auto plain = plain_reply(st);
  if (!plain) co_return std::unexpected(plain.error());
  co_return std::unexpected(NimbusWayError::decode("expected an event stream, got: " +
                                                   truncate_text(record::to_compact(*plain), 500)));
}

namespace {

using LastByte = std::atomic<std::chrono::steady_clock::rep>;

void mark_byte(const base::Clock& clock, LastByte& last) {
  last.store(clock.now().time_since_epoch().count());
}

// Ends once the reply has sent nothing for the silence limit; the transfer's callbacks move the
// mark from the client's own thread.
boost::asio::awaitable<void> watch_silence(const base::Clock& clock, const LastByte& last) {
  using time_point = std::chrono::steady_clock::time_point;
  // Bytes that arrive during a sleep don't wake it; the deadline is worked out again afterwards.
  // With a mark at 0 s and another at 200 s, the watch wakes at 300 s, finds the deadline is now
  // 500 s and sleeps on.
  for (;;) {
    const time_point deadline =
        time_point(std::chrono::steady_clock::duration(last.load())) + kGeometrySilenceLimit;
    if (clock.now() >= deadline) co_return;
    co_await clock.sleep_until(deadline);
  }
}

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::json, NimbusWayError>> geometry_stream_call(
    const NimbusWayClient& client, std::string path, nlohmann::json body,
    std::function<void(std::string_view delta)> on_delta,
    std::shared_ptr<const base::Clock> clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto token = co_await client.token();
  if (!token) co_return std::unexpected(token.error());
  const std::string url = client.base_url() + path;
  http::Request req = client.build_stream_request(url, *token, body);
  // A generation runs as long as the service keeps sending; only its silence ends it.
  req.timeout = std::chrono::milliseconds(0);
  LastByte last_byte;
  // Set before the race starts, so a service that never answers is timed from here; waiting for
  // the token doesn't count.
  mark_byte(*clock, last_byte);
  StreamState st;
  SseBuffer buffer;
  std::optional<nlohmann::json> final_value;
  std::optional<NimbusWayError> failed;
  req.on_head = [&](const http::ResponseHead& head) {
    mark_byte(*clock, last_byte);
    st.head_seen = true;
    st.status = head.status;
    st.streaming = is_event_stream(head);
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    mark_byte(*clock, last_byte);
    if (!st.streaming) {
      st.body.append(piece);
      return true;
    }
    buffer.append(piece);
    for (auto& text : buffer.take_frames()) {
      auto frame = parse_sse_frame(text);
      // A frame that can't be read is skipped, not fatal. If that was the done frame, the call
      // ends as a stream without a template.
      if (!frame) continue;
      if (frame->event == "delta") {
        if (on_delta && frame->data.is_object()) {
          if (auto it = frame->data.find("text"); it != frame->data.end() && it->is_string()) {
            on_delta(it->get_ref<const std::string&>());
          }
        }
      } else if (frame->event == "done") {
        // Reading goes on after a done frame, and a later one replaces this value.
        final_value = std::move(frame->data);
      } else if (frame->event == "error") {
        failed = provider_error(frame->data);
        return false;
      }
    }
    if (buffer.pending() > kMaxPendingFrameBytes) {
      failed = frame_too_large();
      return false;
    }
    return true;
  };
  // The side that finishes first cancels the other, and the await resumes when both have ended, so
  // the callbacks' references to these locals hold until then. Index 0 is the transfer, index 1
  // the silence watch.
  auto raced = co_await (client.send(std::move(req), false) || watch_silence(*clock, last_byte));
  if (raced.index() == 1) {
    // The transfer was dropped with the race, and its connection closed.
    const std::string silent =
        "the service sent nothing for " + std::to_string(kGeometrySilenceLimit.count()) + " s";
    if (st.streaming) co_return std::unexpected(NimbusWayError::http("read stream: " + silent));
    if (st.head_seen) co_return std::unexpected(NimbusWayError::http("read body: " + silent));
    co_return std::unexpected(NimbusWayError::http("POST " + url + ": " + silent));
  }
  auto resp = std::get<0>(std::move(raced));
  // Checked before resp, because a callback that returned false ended the transfer on purpose and
  // this is the reason for it.
  if (failed) co_return std::unexpected(*failed);
  if (!resp) {
    if (st.streaming) {
      co_return std::unexpected(NimbusWayError::http("read stream: " + resp.error().detail()));
    }
    if (st.head_seen) {
      co_return std::unexpected(NimbusWayError::http("read body: " + resp.error().detail()));
    }
    co_return std::unexpected(NimbusWayError::http("POST " + url + ": " + resp.error().detail()));
  }
  if (st.streaming) {
    if (final_value) co_return std::move(*final_value);
    co_return std::unexpected(NimbusWayError::decode("stream ended without a template"));
  }
  // Unlike in the model call, a plain JSON reply with a 2xx status is a valid result here.
  co_return plain_reply(st);
}

}  // namespace nimbusway
