// The setting, preset and history methods as the slicer interface uses them: the real agent
// binary, a fresh data folder, one WebSocket session after hello "ui-test", and the preset
// events that session is sent.
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/rpc_reply.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace setting_history_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;
const std::string kShippedProcess = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01";

class SettingHistoryMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<support::AgentProcess>(
        kAgent, std::vector<std::string>{"run"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", dir_.path().string()},
                                           {"VANTREL_AGENT_LOG", ""}});
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    auto endpoint = json::parse(support::read_text(data() / "agent.endpoint"));
    rpc_ = std::make_unique<support::RpcSession>(
        static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>()), endpoint["token"],
        "ui-test", std::chrono::seconds(10));
  }

  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }

  // The reply to one call; preset events that arrive before it are kept for take_events.
  json call(const std::string& method, json params) {
    return rpc_->call(method, std::move(params));
  }
  // The reply to a request written out by hand, for numbers a JSON library would rewrite.
  json call_text(int id, const std::string& text) {
    rpc_->send_text([&](int) { return text; });
    return rpc_->reply(id);
  }
  json result(const std::string& method, json params) {
    auto reply = call(method, std::move(params));
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply["result"];
  }
  std::string error(const std::string& method, json params) {
    return support::error_text(call(method, std::move(params)));
  }
  // The preset events in the order they came. The agent sends the events a call made before
  // the call's reply, so those of every call answered so far are here already.
  std::vector<json> take_events() { return rpc_->take("agent.preset.event"); }
  void sql(const std::string& statement) {
    EXPECT_EQ(support::exec_sql(data() / "agent.db", statement), "") << statement;
  }

  support::TempDir dir_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::unique_ptr<support::RpcSession> rpc_;
};

TEST_F(SettingHistoryMethods, SettingWritesForkTheShippedPresetOnceAndRevertChecksTheValue) {
  std::string shipped_name;
  for (const auto& p : result("preset.list", {{"source", "system"}})) {
    if (p["id"] == kShippedProcess) shipped_name = p["display_name"];
  }
  result("preset.activate", {{"scope", "Process"}, {"id", kShippedProcess}});
  take_events();
  auto set =
      result("setting.set", {{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.16}});
  ASSERT_TRUE(set.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : set.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "key", "op", "preset_id"}));
  const std::string fork = set["preset_id"];

  auto events = take_events();
  ASSERT_EQ(events.size(), 3u) << json(events);
  EXPECT_EQ(events[0]["type"], "PresetCreated");
  EXPECT_EQ(events[0]["preset"]["display_name"], shipped_name + " (custom)");
  EXPECT_EQ(events[1]["type"], "PresetActivated");
  EXPECT_EQ(events[2]["type"], "PresetUpdated");
  EXPECT_EQ(events[2]["preset_id"], fork);
  ASSERT_TRUE(fs::is_directory(data() / "profiles" / "user" / "process"));
  int files = 0;
  for (const auto& f : fs::directory_iterator(data() / "profiles" / "user" / "process")) {
    files += f.path().extension() == ".json";
  }
  EXPECT_EQ(files, 1);

  EXPECT_EQ(error("setting.set", {{"scope", "process"}, {"key", "layer_height"}, {"value", 0.2}}),
            "-32603 internal: invalid scope");
  EXPECT_EQ(
      error(
          "setting.set",
          {{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.2}, {"origin", "revert:x"}}),
      "-32602 invalid origin 'revert:x': expected advice:<rule> with a rule of "
      "[a-z0-9_.]{1,64}");

  auto second =
      result("setting.set", {{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.12}});
  EXPECT_EQ(second["preset_id"], fork);
  EXPECT_EQ(result("preset.list", {{"source", "user"}}).size(), 1u);

  auto batch =
      result("setting.apply_batch",
             {{"writes",
               {{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 4}},
                {{"scope", "Process"}, {"key", "nope"}, {"value", 1}},
                {{"scope", "Process"}, {"key", "filament_color_hex"}, {"value", "#FFFFFF"}}}}});
  EXPECT_EQ(batch["applied"].size(), 1u);
  EXPECT_EQ(batch["skipped"][0]["reason"], "invalid key");
  EXPECT_EQ(batch["skipped"][1]["reason"], "wrong scope: expected Filament");
  take_events();

  const std::string first = set["event_id"];
  EXPECT_EQ(error("history.revert_event", {{"event_id", first}, {"expect_current", 0.16}}),
            "-32041 value of layer_height changed: expected 0.16, found 0.12");
  sql("UPDATE apply_lock SET held_by = 'test' WHERE id = 1");
  const std::string busy = "-32004 busy: another bundle operation is in progress";
  EXPECT_EQ(error("history.revert_event", {{"event_id", first}, {"expect_current", 0.12}}), busy);
  // A single setting is not refused (the window saves it as the user types).
  EXPECT_EQ(
      result("setting.set", {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 5}})["op"],
      "set_value");
  take_events();
  EXPECT_TRUE(call("history.events", json::object()).contains("result"));
  sql("UPDATE apply_lock SET held_by = NULL WHERE id = 1");
  auto reverted = result("history.revert_event", {{"event_id", first}, {"expect_current", 0.12}});
  EXPECT_TRUE(reverted["value"].is_null());
  auto after = take_events();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["op"], "unset_value");
}

// A value written -0 is the float negative zero, kept as such, never the integer 0.
TEST_F(SettingHistoryMethods, NegativeZeroStaysAFloat) {
  result("preset.activate", {{"scope", "Process"}, {"id", kShippedProcess}});
  for (const auto& [id, value] : {std::pair{9001, "-0"}, std::pair{9002, "-0.0"}}) {
    auto set = call_text(id, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                 R"(,"method":"setting.set","params":{"scope":"Process",)"
                                 R"("key":"solid_infill_direction","value":)" +
                                 value + "}}");
    ASSERT_TRUE(set.contains("result")) << value << ": " << set;
    auto resolved = result("profile.resolve", json::object());
    EXPECT_EQ(resolved["process"]["solid_infill_direction"]["value"].dump(), "-0.0") << value;
    // Back to a plain value between the two, so that each write is a change.
    result("setting.set",
           {{"scope", "Process"}, {"key", "solid_infill_direction"}, {"value", 45.0}});
  }
}

}  // namespace
}  // namespace setting_history_test
