// libFuzzer target: a cloud reply stream, as the model call and the geometry calls read it. The
// first byte sets the size of the pieces the rest arrives in; whatever the cutting, the frames are
// those of the whole buffer, the model reader ends with a reply or an error, and a tool call it
// keeps has an id and a name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nimbusway/stream_frames.hpp"
#include "record/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string whole(body);
  const std::vector<std::string> frames = nimbusway::take_sse_frames(whole);

  nimbusway::SseBuffer buffer;
  std::vector<std::string> pieced;
  nimbusway::ModelCallRequest request;
  std::string deltas;
  nimbusway::ModelStreamReader reader(request, [&](std::string_view d) { deltas += d; });
  bool reading = true;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    buffer.append(part);
    for (auto& f : buffer.take_frames()) pieced.push_back(std::move(f));
    if (reading) reading = reader.feed(part);
  }
  if (pieced != frames || buffer.pending() != whole.size()) std::abort();

  for (const auto& text : frames) {
    if (!text.ends_with("\n\n")) std::abort();
    (void)nimbusway::read_sse_fields(text);
    (void)nimbusway::parse_stream_frame(text);
    if (auto frame = nimbusway::parse_sse_frame(text)) {
      (void)nimbusway::provider_error(frame->data).text();
      (void)nimbusway::read_marked_questions(frame->data);
      if (auto call = nimbusway::parse_tool_call_frame(frame->data)) {
        if (call->id.empty() || call->name.empty()) std::abort();
      }
    }
  }

  auto outcome = reader.finish();
  if (outcome) {
    if (outcome->text != deltas) std::abort();
    for (const auto& call : outcome->tool_calls) {
      if (call.id.empty() || call.name.empty()) std::abort();
    }
  } else {
    (void)outcome.error().text();
  }
  return 0;
}
