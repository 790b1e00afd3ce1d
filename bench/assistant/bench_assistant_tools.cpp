// Dispatch overhead of the assistant's tools: one model reply of 200 calls of one tool, each
// answered by the scripted window at once. For a window tool the figure is the time from the
// window's answer to the agent's next tool request; for describe_settings, which the agent
// answers itself, the time between its step events. Beside them, an agent.prefs.get round trip
// on another connection in the same run. The agent is the real binary, signed in against the
// fakes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "../common/signed_in_agent.hpp"
#include "support/fake_window.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 200;
constexpr std::size_t kSettingChanges = 40;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void print_row(const std::string& what, const char* measure, const std::vector<double>& us) {
  const bench::Percentiles s = bench::percentiles(us);
  std::printf("%-26s %-34s p50 %8.1f us  p99 %8.1f us  (%zu samples)\n", what.c_str(), measure,
              s.p50_us, s.p99_us, us.size());
}

// Runs one turn whose first reply calls `tool` with `arguments` 200 times, then finishes.
void run_turn(bench::SignedInAgent& agent, support::FakeWindow& window, const std::string& turn_id,
              const std::string& tool, const std::string& arguments) {
  std::vector<std::pair<std::string, std::string>> calls(kCalls, {tool, arguments});
  agent.cloud.script_turns(
      {support::FakeNimbusWay::tool_calls_reply(calls),
       support::FakeNimbusWay::tool_calls_reply({{"finish", R"({"summary":"ok"})"}})});
  agent.chat->result("agent.assistant.send", json{{"turn_id", turn_id}, {"text", "bench"}});
  const json final_event = window.wait_final(turn_id, std::chrono::seconds(300));
  if (final_event.is_null()) throw std::runtime_error("the turn did not end: " + turn_id);
}

// A window tool: the gaps from the window's answer to the next request of the same method.
std::vector<double> window_tool_gaps(bench::SignedInAgent& agent, support::FakeWindow& window,
                                     const std::string& turn_id, const std::string& tool,
                                     const std::string& arguments, const std::string& method,
                                     support::FakeWindow::Answer answer) {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> asked_answered;
  window.on(method, [&](const json& request) {
    const auto asked = Clock::now();
    json reply = answer(request);
    std::lock_guard lock(mutex);
    asked_answered.emplace_back(asked, Clock::now());
    return reply;
  });
  run_turn(agent, window, turn_id, tool, arguments);
  std::lock_guard lock(mutex);
  if (asked_answered.size() != kCalls) throw std::runtime_error(method + ": calls missing");
  std::vector<double> gaps;
  for (std::size_t i = 1; i < asked_answered.size(); ++i) {
    gaps.push_back(micros(asked_answered[i].first - asked_answered[i - 1].second));
  }
  return gaps;
}

// A local tool: its step events, as read by the window. `between` holds the time from one
// call's done to the next call's running, `within` from running to done of one call. A window
// that reads more slowly than the turn sends lags behind the event channel and misses events;
// only pairs of events that both arrived count. Returns the number of step events that did.
std::size_t local_tool_gaps(bench::SignedInAgent& agent, support::FakeWindow& window,
                            const std::string& turn_id, const std::string& tool,
                            const std::string& arguments, std::vector<double>& between,
                            std::vector<double>& within) {
  run_turn(agent, window, turn_id, tool, arguments);
  const auto events = window.events();
  const auto times = window.event_times();
  // By the number of the step ("s7" is 7): when it was seen running and done.
  std::map<int, std::pair<std::optional<Clock::time_point>, std::optional<Clock::time_point>>>
      steps;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    if (e.value("turn_id", "") != turn_id || e["kind"] != "step" || e.value("label", "") != tool) {
      continue;
    }
    ++seen;
    auto& step = steps[std::stoi(e.value("step_id", "s0").substr(1))];
    const std::string state = e.value("state", "");
    if (state == "running") step.first = times[i];
    if (state == "done") step.second = times[i];
    if (state == "failed") throw std::runtime_error(tool + ": a call failed");
  }
  for (const auto& [number, step] : steps) {
    if (step.first && step.second) within.push_back(micros(*step.second - *step.first));
    auto next = steps.find(number + 1);
    if (step.second && next != steps.end() && next->second.first) {
      between.push_back(micros(*next->second.first - *step.second));
    }
  }
  if (within.empty() || between.empty()) throw std::runtime_error(tool + ": no steps seen");
  return seen;
}

// 40 changes the edit accepts: process settings of numbers or switches, each set to its
// default, in catalog order.
std::string forty_setting_changes() {
  std::ifstream in(fs::path(AGENT_SOURCE_DIR) /
                   "apps/agent/src/profile/settings/settings_schema.json");
  const json schema = json::parse(in);
  json changes = json::array();
  for (const auto& def : schema["defs"]) {
    if (changes.size() == kSettingChanges) break;
    const std::string type = def.value("type", "");
    if (def.value("scope", "") != "Process" || def.value("group", "") == "macros" ||
        def.value("physical_only", false) || def.value("agent_only", false) ||
        (type != "int" && type != "float" && type != "bool")) {
      continue;
    }
    changes.push_back({{"key", def["key"]}, {"value", def["default"]}, {"reason", "bench"}});
  }
  return json{{"changes", changes}}.dump();
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::SignedInAgent agent;
  support::FakeWindow window(agent.port, agent.token);
  const json measured{
      {"part_ref", "a"},
      {"size_mm", {20, 10, 5}},
      {"manifold", true},
      {"max_overhang_deg", 10},
      {"fits_bed", true},
      {"per_part", {{{"object_id", "o1"}, {"bodies", 1}, {"skipped_op_ids", json::array()}}}}};
  const auto answer_with = [](json result) {
    return [result](const json&) { return support::FakeWindow::ok(result); };
  };
  // The window applies every change it is sent.
  const auto apply_all = [](const json& request) {
    json applied = json::array();
    for (const auto& c : request["args"]["changes"]) applied.push_back(c["key"]);
    if (applied.size() != kSettingChanges) throw std::runtime_error("an edit lost changes");
    return support::FakeWindow::ok(json{{"applied", applied}});
  };
  struct Case {
    const char* tool;
    std::string arguments;
    const char* method;
    support::FakeWindow::Answer answer;
  };
  const std::string part = R"({"part_ref":"a","object_id":"o1"})";
  const Case cases[] = {
      {"read_part", part, "window.read_part",
       answer_with(json{{"part_ref", "a"}, {"steps", json::array()}})},
      {"measure_part", part, "window.measure_part", answer_with(measured)},
      {"edit_operations", part, "window.edit_operations", answer_with(json{{"ok", true}})},
      {"set_project_settings", forty_setting_changes(), "window.apply_project_settings", apply_all},
  };
  int turn = 0;
  for (const auto& c : cases) {
    const auto gaps = window_tool_gaps(agent, window, "b" + std::to_string(++turn), c.tool,
                                       c.arguments, c.method, c.answer);
    std::string what = c.tool;
    if (what == "set_project_settings") what += " (40)";
    print_row(what, "tool_result -> next tool_request", gaps);
  }
  std::vector<double> between, within;
  const std::size_t seen =
      local_tool_gaps(agent, window, "b" + std::to_string(++turn), "describe_settings",
                      R"({"keys":["layer_height"]})", between, within);
  std::printf("%-26s step events seen by the window: %zu of %d\n", "describe_settings", seen,
              2 * kCalls);
  print_row("describe_settings", "step done -> next step running", between);
  print_row("describe_settings", "step running -> its done", within);

  std::vector<double> prefs;
  support::RpcSession other(agent.port, agent.token, "ui-bench");
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    other.call("agent.prefs.get");
    prefs.push_back(micros(Clock::now() - t0));
  }
  print_row("agent.prefs.get", "round trip", prefs);
  return 0;
}
