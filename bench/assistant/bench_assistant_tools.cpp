// Dispatch overhead of the assistant's step tools: one model reply of 200 calls of one tool,
// each answered by the scripted window at once; the figure is the time from the window's answer
// to the agent's next tool request (p50, p99), beside an agent.prefs.get round trip on another
// connection in the same run. The agent is the real binary, signed in against the fakes.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "signed_in_agent.hpp"
#include "support/fake_window.hpp"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 200;

// One turn whose first reply calls `tool` 200 times; the gaps between the window's answers and
// the next requests of that tool, in microseconds.
std::vector<double> tool_gaps(support::FakeNimbusWay& cloud, support::FakeWindow& window,
                              support::RpcSession& chat, const std::string& turn_id,
                              const std::string& tool, const std::string& method, json answer) {
  std::vector<std::pair<std::string, std::string>> calls(
      kCalls, {tool, R"({"part_ref":"a","object_id":"o1"})"});
  cloud.script_turns({support::FakeNimbusWay::tool_calls_reply(calls),
                      support::FakeNimbusWay::tool_calls_reply({{"finish", R"({"summary":"ok"})"}})});
  std::mutex mutex;
  std::vector<Clock::time_point> asked;
  window.on(method, [&, answer](const json&) {
    std::lock_guard lock(mutex);
    asked.push_back(Clock::now());
    return support::FakeWindow::ok(answer);
  });
  chat.result("agent.assistant.send", json{{"turn_id", turn_id}, {"text", "bench"}});
  const json final_event = window.wait_final(turn_id, std::chrono::seconds(120));
  if (final_event.is_null()) throw std::runtime_error("the turn did not end");
  std::lock_guard lock(mutex);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < asked.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::micro>(asked[i] - asked[i - 1]).count());
  }
  return gaps;
}

}  // namespace

int main() {
  bench::SignedInAgent agent;
  support::FakeNimbusWay& cloud = agent.cloud();
  support::RpcSession& chat = agent.chat();
  const auto port = agent.port();
  const json& token = agent.token();

  support::FakeWindow window(port, token);
  const json measured{{"part_ref", "a"},
                      {"size_mm", {20, 10, 5}},
                      {"manifold", true},
                      {"max_overhang_deg", 10},
                      {"fits_bed", true},
                      {"per_part", {{{"object_id", "o1"}, {"bodies", 1},
                                     {"skipped_op_ids", json::array()}}}}};
  struct Case {
    const char* tool;
    const char* method;
    json answer;
  };
  const Case cases[] = {
      {"read_part", "window.read_part", json{{"part_ref", "a"}, {"steps", json::array()}}},
      {"measure_part", "window.measure_part", measured},
      {"edit_operations", "window.edit_operations", json{{"ok", true}}},
  };
  int turn = 0;
  for (const auto& c : cases) {
    const auto gaps = tool_gaps(cloud, window, chat, "b" + std::to_string(++turn), c.tool,
                                c.method, c.answer);
    const bench::Percentiles s = bench::percentiles(gaps);
    std::printf("%-16s tool_result -> next tool_request  p50 %8.1f us  p99 %8.1f us  (%zu calls)\n",
                c.tool, s.p50_us, s.p99_us, gaps.size() + 1);
  }
  std::vector<double> prefs;
  support::RpcSession other(port, token, "ui-bench");
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    other.call("agent.prefs.get");
    prefs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const bench::Percentiles p = bench::percentiles(prefs);
  std::printf("%-16s round trip                        p50 %8.1f us  p99 %8.1f us\n",
              "agent.prefs.get", p.p50_us, p.p99_us);
  return 0;
}
