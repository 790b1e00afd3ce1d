// Scripted assistant turns of the NimbusWay fake: model replies as event streams.
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/fake_nimbusway.hpp"

namespace support {

void FakeNimbusWay::script_turns(std::vector<TestHttpScript> replies) {
  // The counter is shared because the handler is copied for each request; a count kept inside the
  // copy would start at zero every time.
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  route("/v1/ai/assistant-turn",
        [served, replies = std::move(replies)](const TestHttpRequest& r, TestHttpResponder& out) {
          // Clamped to the last reply: with three replies, requests get 0, 1, 2, 2 and so on. The
          // list must hold at least one, since size() - 1 would wrap.
          const std::size_t i = std::min(served->fetch_add(1), replies.size() - 1);
          replies[i](r, out);
        });
}

std::string FakeNimbusWay::tool_call_frame(const std::string& id, const std::string& name,
                                           const std::string& arguments) {
  // The arguments travel as a string, so their JSON text is escaped inside the outer JSON.
  nlohmann::json data{{"id", id}, {"name", name}, {"arguments", arguments}};
  // The blank line ends the event; dump escapes newlines, which keeps the payload on one data
  // line.
  return "event: tool_call\ndata: " + data.dump() + "\n\n";
}

std::string FakeNimbusWay::done_frame(const std::string& finish_reason) {
  return "event: done\ndata: " + nlohmann::json{{"finish_reason", finish_reason}}.dump() + "\n\n";
}

std::string FakeNimbusWay::delta_frame(const std::string& text) {
  return "event: delta\ndata: " + nlohmann::json{{"text", text}}.dump() + "\n\n";
}

TestHttpScript FakeNimbusWay::tool_calls_reply(
    const std::vector<std::pair<std::string, std::string>>& calls, const std::string& done) {
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    frames.push_back(tool_call_frame("c" + std::to_string(i + 1), calls[i].first, calls[i].second));
  }
  // The caller's text goes in verbatim, so it must be a single line.
  frames.push_back("event: done\ndata: " + done + "\n\n");
  return sse(std::move(frames));
}

}  // namespace support
