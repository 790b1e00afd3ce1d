#include <filesystem>
#include <thread>

#include "dispatch/profiles/profile_arms_fixture.hpp"
#include "dispatch/profiles/setting.hpp"
#include "profile/bundle/lock.hpp"

namespace {

using dispatch::testing::kShippedFilament;
using dispatch::testing::kShippedProcess;
using dispatch::testing::outcome;
using nlohmann::json;
using record::PresetKind;
using record::PresetSource;

class SettingArm : public dispatch::testing::PresetArmsTest {
 protected:
  void SetUp() override {
    PresetArmsTest::SetUp();
    ASSERT_TRUE(store().activate_preset(PresetKind::Process, kShippedProcess));
    ASSERT_TRUE(store().activate_preset(PresetKind::Filament, kShippedFilament));
    take_events();
  }
  std::vector<requests::Preset> user_presets(PresetKind kind) {
    return store().list_presets({.source = PresetSource::User, .kind = kind});
  }
};

TEST_F(SettingArm, FirstWriteToAShippedPresetForksActivatesAndWritesThere) {
  auto r = ok("setting.set", {{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.16}});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["key"], "layer_height");
  EXPECT_EQ(r["op"], "set_value");
  EXPECT_EQ(r["event_id"].get<std::string>().size(), 26u);
  auto forks = user_presets(PresetKind::Process);
  ASSERT_EQ(forks.size(), 1u);
  const auto& fork = forks.front();
  EXPECT_EQ(r["preset_id"], fork.id.to_string());
  EXPECT_EQ(fork.display_name, store().get(kShippedProcess)->display_name + " (custom)");
  EXPECT_EQ(fork.values.at("layer_height"), record::SettingValue(0.16));
  EXPECT_TRUE(std::filesystem::exists(state_->paths.profiles / "user" / "process"));

  auto events = take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "PresetCreated");
  EXPECT_EQ(events[0]["preset"]["display_name"], fork.display_name);
  EXPECT_EQ(events[1]["type"], "PresetActivated");
  EXPECT_EQ(events[1]["id"], fork.id.to_string());
  EXPECT_EQ(events[2]["type"], "PresetUpdated");
  EXPECT_EQ(events[2]["op"], "set_value");

  // The next write finds the fork through the active selection.
  auto again = ok("setting.set", {{"scope", json{{"Process", nullptr}}},
                                  {"key", "layer_height"},
                                  {"value", 0.12},
                                  {"origin", "advice:first_layer.v2"}});
  EXPECT_EQ(again["preset_id"], fork.id.to_string());
  EXPECT_EQ(take_event_types(), std::vector<std::string>{"PresetUpdated"});
  EXPECT_EQ(user_presets(PresetKind::Process).size(), 1u);
}

TEST_F(SettingArm, FilamentWriteForHeadBindsTheForkToThatHead) {
  ok("setting.set", {{"scope", "Filament"}, {"key", "filament_color_hex"}, {"value", "#FF0000"},
                     {"slot_idx", 0}});
  EXPECT_EQ(take_event_types(),
            (std::vector<std::string>{"PresetCreated", "SlotBindingChanged", "PresetUpdated"}));
  auto set = store().load_active_set();
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->slot(0));
  EXPECT_EQ(set->slot(0)->filament_preset_id, user_presets(PresetKind::Filament).front().id);
  EXPECT_EQ(set->slot(0)->binding_origin, record::BindingOrigin::User);
}

TEST_F(SettingArm, RefusalsWriteNothing) {
  struct Case {
    json params;
    std::string expected;
  };
  const Case cases[] = {
      {{{"scope", "process"}, {"key", "layer_height"}, {"value", 0.2}},
       "-32603 internal: invalid scope"},
      {{{"key", "layer_height"}, {"value", 0.2}}, "-32603 internal: invalid scope"},
      {{{"scope", "Process"}, {"value", 0.2}}, "-32603 internal: missing key"},
      {{{"scope", "Process"}, {"key", "layer_height"}},
       "-32603 internal: invalid value: data did not match any variant of untagged enum "
       "SettingValue"},
      {{{"scope", "Process"}, {"key", "layer_height"}, {"value", json::object()}},
       "-32603 internal: invalid value: data did not match any variant of untagged enum "
       "SettingValue"},
      {{{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.2}, {"origin", "revert:x"}},
       "-32602 invalid origin 'revert:x': expected advice:<rule> with a rule of [a-z0-9_.]{1,64}"},
      {{{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.2}, {"origin", "advice:A"}},
       "-32602 invalid origin 'advice:A': expected advice:<rule> with a rule of [a-z0-9_.]{1,64}"},
      {{{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.2}, {"origin", 7}},
       "-32602 invalid origin '7': expected advice:<rule> with a rule of [a-z0-9_.]{1,64}"},
      {{{"scope", "Process"}, {"key", "nope"}, {"value", 1}}, "-32002 invalid setting key: nope"},
      {{{"scope", "Machine"}, {"key", "nozzle_diameter_real"}, {"value", 0.4}},
       "-32018 setting 'nozzle_diameter_real' is physical_only and cannot be set via user RPC"},
      {{{"scope", "Machine"}, {"key", "layer_height"}, {"value", 0.2}},
       "-32603 other: no active preset for scope Machine; activate or bind a preset first"},
      {{{"scope", "Filament"}, {"key", "filament_color_hex"}, {"value", "#000000"},
        {"slot_idx", 1}},
       "-32603 other: no active preset for scope Filament slot 1; activate or bind a preset "
       "first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("setting.set", c.params)), c.expected) << c.params.dump();
  }
  EXPECT_TRUE(user_presets(PresetKind::Process).empty());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(
      outcome(dispatch::profiles::setting::dispatch(*state_, {}, "setting.get", json::object())),
      "-32603 internal: unknown method: setting.get");
}

TEST_F(SettingArm, AssistantClientsMayNotWriteWhatTheUserLocked) {
  auto mine = profile::testing::preset("9b0a2f1e-0000-4000-8000-000000000001", PresetKind::Process);
  mine.inherits_id = kShippedProcess;
  mine.locks["wall_loops"] = record::LockLevel::UserLocked;
  mine.locks["top_shell_layers"] = record::LockLevel::CalibrationOnly;
  put(mine);
  ASSERT_TRUE(store().activate_preset(PresetKind::Process, mine.id));
  const json params = {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 3}};
  EXPECT_EQ(outcome(call_as(server::ClientKind::Mcp, "setting.set", params)),
            "-32017 setting 'wall_loops' is locked at level UserLocked: key is locked and cannot "
            "be written by user");
  EXPECT_EQ(outcome(call_as(server::ClientKind::Ui, "setting.set", params)), "ok");
  EXPECT_EQ(outcome(call_as(server::ClientKind::Ui, "setting.set",
                            {{"scope", "Process"}, {"key", "top_shell_layers"}, {"value", 5}})),
            "-32017 setting 'top_shell_layers' is locked at level CalibrationOnly: key is locked "
            "and cannot be written by user");
  auto batch = ok("setting.apply_batch",
                  {{"writes", {{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 4}}}}});
  EXPECT_EQ(batch["applied"].size(), 1u);
  auto refused = call_as(server::ClientKind::Mcp, "setting.apply_batch",
                         {{"writes", {{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 5}}}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["skipped"][0]["reason"],
            "setting 'wall_loops' is locked at level UserLocked: key is locked and cannot be "
            "written by user");
  EXPECT_EQ(store().get(mine.id)->values.at("wall_loops"), record::SettingValue(4));
}

TEST_F(SettingArm, BatchAppliesWhatPassesAndSkipsTheRest) {
  auto r = ok("setting.apply_batch",
              {{"writes",
                {{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 4}},
                 {{"scope", "Process"}, {"key", "nope"}, {"value", 1}},
                 {{"scope", "Process"}, {"key", "filament_color_hex"}, {"value", "#FFFFFF"}},
                 {{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.1}},
                 {{"scope", "Machine"}, {"key", "machine_notes"}, {"value", "note"}}}}});
  ASSERT_EQ(r["applied"].size(), 2u);
  const auto fork = user_presets(PresetKind::Process).at(0).id.to_string();
  EXPECT_EQ(r["applied"][0],
            (json{{"scope", "Process"}, {"key", "wall_loops"}, {"slot_idx", nullptr},
                  {"preset_id", fork}}));
  EXPECT_EQ(r["applied"][1]["preset_id"], fork);
  ASSERT_EQ(r["skipped"].size(), 3u);
  EXPECT_EQ(r["skipped"][0]["reason"], "invalid key");
  EXPECT_EQ(r["skipped"][1]["reason"], "wrong scope: expected Filament");
  EXPECT_EQ(r["skipped"][2]["reason"],
            "other: no active preset for scope Machine; activate or bind a preset first");
  auto events = take_events();
  ASSERT_EQ(events.size(), 4u);  // one fork, then the two updates after the pass
  EXPECT_EQ(events[2]["op"], "apply_batch");
  EXPECT_EQ(events[3]["key"], "layer_height");

  EXPECT_EQ(outcome(call("setting.apply_batch", {{"writes", json::array()}})), "ok");
  EXPECT_EQ(outcome(call("setting.apply_batch",
                         {{"writes", {{{"scope", "Process"}, {"key", "wall_loops"},
                                       {"value", 2}, {"slot_idx", -1}}}}})),
            "-32603 internal: invalid writes: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(outcome(call("setting.apply_batch", json::object())),
            "-32603 internal: invalid writes: invalid type: null, expected a sequence");
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(store().get(user_presets(PresetKind::Process).at(0).id)->values.at("wall_loops"),
            record::SettingValue(4));
}

TEST_F(SettingArm, ConcurrentFirstWritesMakeOneFork) {
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      outcomes[i] = outcome(call("setting.set", {{"scope", "Process"},
                                                 {"key", "wall_loops"},
                                                 {"value", 2 + i}}));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) EXPECT_EQ(o, "ok");
  EXPECT_EQ(user_presets(PresetKind::Process).size(), 1u);
}

// The batch is refused while a bundle operation holds the apply lock; a single setting is not
// (the window saves it as the user types): it is written, and kept.
TEST_F(SettingArm, OnlyTheBatchIsRefusedWhileABundleOperationHoldsTheLock) {
  auto guard = profile::bundle::lock::acquire_apply_lock(state_->preset_db, "bundle.apply#t");
  ASSERT_TRUE(guard);
  const json write = {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 3}};
  EXPECT_EQ(outcome(call("setting.apply_batch", {{"writes", json::array({write})}})),
            "-32004 busy: another bundle operation is in progress");
  EXPECT_TRUE(user_presets(PresetKind::Process).empty());
  EXPECT_EQ(outcome(call("setting.set", write)), "ok");
  ASSERT_EQ(user_presets(PresetKind::Process).size(), 1u);
  EXPECT_EQ(user_presets(PresetKind::Process).front().values.at("wall_loops"),
            record::SettingValue(std::int64_t{3}));
}

}  // namespace
