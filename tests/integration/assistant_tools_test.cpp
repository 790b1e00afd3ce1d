// The assistant's setting, preset and placing tools through the real agent: the model (the
// NimbusWay fake) calls them, the slicer window (a scripted "ui-win" client) answers, and the
// model's next request shows what each tool gave back.
#include <gtest/gtest.h>

#include "cloud_testing.hpp"
#include "support/fake_window.hpp"

namespace cloud_test::assistant_tools_test {
namespace {

using support::FakeNimbusWay;
using support::FakeWindow;

// Runs one assistant turn in which a scripted model reply makes six tool calls at once, then
// checks both ends of the agent: the requests that reach the slicer window and the results sent
// back to the model. The window handlers must be in place before the chat sends, because the turn
// starts with that call. The fake cloud's second recorded request carries the tool results in call
// order, so the checks read them by position from the end of its messages.
class AssistantTools : public IdentityCloud {};

// Two of the seven changes survive: temperature, which reaches the window as
// nozzle_temperature_normal with "215" turned into 215 and its reason trimmed, and
// sparse_infill_density, where "15%" becomes 15.0 and head is dropped. printable_height has an
// empty reason too, yet is refused as a machine setting, so that rule wins over the missing
// reason.
const std::string kSettings =
    R"({"changes":[{"key":"no_such_key","value":1,"reason":"x"},)"
    R"({"key":"printable_height","value":200.0,"reason":""},)"
    R"({"key":"temperature","value":"215","reason":"  горячее  "},)"
    R"({"key":"sparse_infill_density","value":"15%","head":2,"reason":"прочность"},)"
    R"({"key":"layer_height","value":0.2,"reason":"   "},)"
    R"({"key":"filament_start_gcode","value":"M104 S0","reason":"проще"},)"
    R"({"key":"wall_loops","value":25,"reason":"крепче"}]})";
// The value 3 is within wall_loops' range of 0 to 20, which leaves the empty reason as the sole
// ground for refusal.
const std::string kAllRejected = R"({"changes":[{"key":"wall_loops","value":3,"reason":""}]})";

TEST_F(AssistantTools, SettingsPresetsAndPlacingAsTheModelSeesThem) {
  sign_in();
  cloud_.script_turns(
      {FakeNimbusWay::tool_calls_reply(
           {{"set_project_settings", kSettings},
            {"set_project_settings", kAllRejected},
            {"list_presets", R"({"kind":"filament"})"},
            {"describe_settings", R"({"keys":["temperature","nozzle_temperature_normal"]})"},
            {"place_parts", R"({"parts":[{"part_id":"p1"}]})"},
            {"place_parts",
             R"({"parts":[{"part_id":"p1","copies":50},{"part_id":"p1","copies":30},{"part_id":"p1","copies":21}]})"}}),
       FakeNimbusWay::tool_calls_reply({{"finish", R"({"summary":"готово"})"}})});
  Session chat(port_, token_, "ui-chat");
  FakeWindow window(port_, token_);
  int applies = 0;
  // The first attempt fails and the second succeeds, so the turn passes only if the agent repeats
  // the edit by itself; the model sees just the final success. The success names one setting
  // although two were sent.
  window.on("window.apply_project_settings", [&](const json&) {
    if (applies++ == 0)
      return FakeWindow::failed("project settings changed during the edit, try again");
    return FakeWindow::ok(json{{"applied", {"nozzle_temperature_normal"}}});
  });

  // The message carries no attachments, which is what makes p1 unknown to place_parts.
  chat.result("agent.assistant.send", json{{"turn_id", "t1"}, {"text", "настрой"}});
  const json final_event = window.wait_final("t1");
  ASSERT_EQ(final_event["kind"], "finished") << final_event;

  std::vector<json> requests;
  std::vector<std::pair<std::string, std::string>> steps;  // label, final state
  for (const auto& e : window.events()) {
    if (e["kind"] == "tool_request") requests.push_back(e);
    // Running states are skipped, so a step is recorded with the state it ended in.
    if (e["kind"] == "step" && e["state"] != "running") steps.emplace_back(e["label"], e["state"]);
  }
  // The scene, then the edit twice; nothing for the refused edit or the refused placings.
  ASSERT_EQ(requests.size(), 3u);
  // Compared as dumped text, which tells 15.0 from 15 where json equality would not. The keys
  // stand in alphabetical order because nlohmann's json sorts them.
  const std::string changes =
      R"({"changes":[{"key":"nozzle_temperature_normal","reason":"горячее","scope":"Filament",)"
      R"("slot_idx":0,"source":"assistant","value":215},{"key":"sparse_infill_density",)"
      R"("reason":"прочность","scope":"Process","slot_idx":null,"source":"assistant",)"
      R"("value":15.0}]})";
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i]["name"], "window.apply_project_settings");
    EXPECT_EQ(requests[i]["args"].dump(), changes);
  }
  // A partly refused edit still counts as done; it fails when no change is left to apply, as in
  // the second call.
  const std::vector<std::pair<std::string, std::string>> expected_steps = {
      {"set_project_settings", "done"}, {"set_project_settings", "failed"},
      {"list_presets", "done"},         {"describe_settings", "done"},
      {"place_parts", "failed"},        {"place_parts", "failed"}};
  // Guards the iterator arithmetic below. Comparing just the tail lets other steps come before the
  // six calls.
  ASSERT_GE(steps.size(), expected_steps.size());
  EXPECT_EQ(std::vector(steps.end() - expected_steps.size(), steps.end()), expected_steps);

  auto sent = cloud_.requests_to("/v1/ai/assistant-turn");
  ASSERT_EQ(sent.size(), 2u);
  const json messages = json::parse(sent[1].body)["messages"];
  ASSERT_GE(messages.size(), 6u);
  std::vector<json> results;
  for (auto it = messages.end() - 6; it != messages.end(); ++it) {
    // A tool message's content is a string that itself holds JSON, hence the second parse.
    results.push_back(json::parse((*it)["content"].get<std::string>()));
  }
  // The applied list repeats the window's answer, not the request, so sparse_infill_density shows
  // up in neither list. Refusals keep the order of the changes.
  EXPECT_EQ(
      results[0].dump(),
      R"({"applied":["nozzle_temperature_normal"],"rejected":[)"
      R"({"key":"no_such_key","why":"unknown setting"},)"
      R"({"key":"printable_height","why":"machine settings are not changed by the assistant"},)"
      R"({"key":"layer_height","why":"reason required"},)"
      R"({"key":"filament_start_gcode","why":"G-code templates and macros are not changed by )"
      R"(the assistant"},)"
      R"({"key":"wall_loops","why":"setting wall_loops is out of range [0..20], got 25"}]})");
  EXPECT_EQ(results[1].dump(),
            R"({"applied":[],"rejected":[{"key":"wall_loops","why":"reason required"}]})");
  const json& presets = results[2]["presets"];
  ASSERT_EQ(presets.size(), 2u);  // the shipped filaments
  for (const auto& p : presets) {
    EXPECT_EQ(p["source"], "system");
    EXPECT_TRUE(p["material_type"].is_string());
  }
  // The two keys asked for name one setting, so it is described once.
  EXPECT_EQ(results[3]["settings"].size(), 1u);
  EXPECT_EQ(results[3]["settings"][0]["key"], "nozzle_temperature_normal");
  EXPECT_EQ(results[4]["error"],
            R"(place_parts: unknown part_id "p1"; this message has no attached parts (only parts )"
            R"(from the Attachments of the current message can be placed))");
  // 50 + 30 + 21 = 101, one over the limit. The same unknown p1 is used here, so the total is
  // checked before the part ids.
  EXPECT_EQ(results[5]["error"],
            "place_parts: at most 100 objects per call (copies summed), got 101; place the rest "
            "with another call");
}

}  // namespace
}  // namespace cloud_test::assistant_tools_test
