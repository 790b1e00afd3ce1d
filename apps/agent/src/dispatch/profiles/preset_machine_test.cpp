/*
 * Drives machine presets through the RPC calls and checks replies, events and the stored active
 * set together. One part follows the head count through activations, including a refused one; the
 * other takes a bed picture through import, resolve, listing and clearing. Taking the events also
 * empties the queue, so each check sees just what happened since the last take.
 */
#include <sys/stat.h>

#include <fstream>

#include "dispatch/profiles/profile_arms_testing.hpp"
#include "profile/active_set/units.hpp"
#include "profile/bundle/lock.hpp"

namespace {

using dispatch::testing::kShippedMachine;
using dispatch::testing::kShippedProcess;
using dispatch::testing::outcome;
using nlohmann::json;
using record::PresetKind;

class PresetMachineArm : public dispatch::testing::PresetArmsTest {
 protected:
  // A user machine preset under the shipped one, declaring `heads` heads.
  record::Uuid machine(std::string_view uuid, int heads) {
    // Built in memory first; put stores it and gives back the id that the calls use.
    auto m = profile::testing::preset(uuid, PresetKind::Machine);
    m.inherits_id = kShippedMachine;
    m.values["extruder_count"] = heads;
    return put(m);
  }
};

TEST_F(PresetMachineArm, ActivatingAMachineTakesTheHeadsItDeclares) {
  const auto dual = machine("9b0a2f1e-0000-4000-8000-0000000000a2", 2);
  const json params = {{"scope", "Machine"}, {"id", dual.to_string()}};
  ok("preset.activate", params);
  auto events = take_events();
  // The activation comes first and the head count second. The previous count is 1 because the
  // active set starts with one head.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (json{{"type", "ExtruderCountChanged"}, {"count", 2}, {"prev_count", 1}}));
  EXPECT_EQ(profile::active_set::load(*store().connection())->extruder_count, 2u);

  ok("preset.activate", params);  // already two heads
  EXPECT_EQ(take_event_types(), std::vector<std::string>{"PresetActivated"});
  // A process has no heads to declare, so the check ends at the scope and adds no event.
  ok("preset.activate", {{"scope", "Process"}, {"id", kShippedProcess.to_string()}});
  EXPECT_EQ(take_event_types(), std::vector<std::string>{"PresetActivated"});

  // Back to one head: announced the other way.
  ok("preset.activate", {{"scope", "Machine"}, {"id", kShippedMachine.to_string()}});
  events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["prev_count"], 2);
}

TEST_F(PresetMachineArm, RefusedHeadCountIsLoggedAndTheActivationStands) {
  // With this flag off, the active set will not take a second head.
  state_->idex_dual_extruder_enabled = false;
  const auto dual = machine("9b0a2f1e-0000-4000-8000-0000000000a3", 2);
  EXPECT_EQ(outcome(call("preset.activate", {{"scope", "Machine"}, {"id", dual.to_string()}})),
            "ok");
  EXPECT_EQ(take_event_types(), std::vector<std::string>{"PresetActivated"});
  // The two halves part here: the count stays at one while the selected machine is already the
  // two-head preset.
  EXPECT_EQ(profile::active_set::load(*store().connection())->extruder_count, 1u);
  EXPECT_EQ(profile::active_set::load(*store().connection())->machine_preset_id, dual);
}

TEST_F(PresetMachineArm, BedAssetsImportResolveListAndClear) {
  const auto m = machine("9b0a2f1e-0000-4000-8000-0000000000a4", 1);
  const auto stl = dir_.path() / "bed.stl";
  // The smallest text STL: a named solid without facets.
  std::ofstream(stl) << "solid bed\nendsolid bed\n";
  const json import = {
      {"id", m.to_string()}, {"asset_kind", "bed_model_stl"}, {"path", stl.string()}};
  auto info = ok("preset.import_asset", import);
  EXPECT_EQ(info["exists"], true);
  EXPECT_EQ(info["mime"], "model/stl");
  EXPECT_EQ(take_event_types(), std::vector<std::string>{"PresetUpdated"});

  auto resolved = ok("preset.resolve_assets", {{"id", m.to_string()}});
  EXPECT_EQ(resolved["bed_model"]["asset_id"], info["asset_id"]);
  // Just the model was imported, so the other half of the pair stays null.
  EXPECT_TRUE(resolved["bed_overlay"].is_null());
  auto library = ok("preset.asset_library");
  ASSERT_EQ(library["entries"].size(), 1u);

  // An unknown kind here and a missing one in the next call must read the same to the caller.
  EXPECT_EQ(outcome(call("preset.clear_asset", {{"id", m.to_string()}, {"asset_kind", "stl"}})),
            "-32603 internal: invalid asset_kind");
  EXPECT_EQ(outcome(call("preset.import_asset", {{"id", m.to_string()}, {"path", stl.string()}})),
            "-32603 internal: invalid asset_kind");
  {
    // Not refused while a bundle operation holds the apply lock.
    auto guard = profile::bundle::lock::acquire_apply_lock(state_->preset_db, "bundle.apply#t");
    // The guard lives in this block alone, so the lock is released before the calls that follow.
    ok("preset.clear_asset", {{"id", m.to_string()}, {"asset_kind", "bed_model_stl"}});
  }
  EXPECT_TRUE(ok("preset.resolve_assets", {{"id", m.to_string()}})["bed_model"].is_null());

  // What is not a file is refused before it is opened for the copy, and nothing changes.
  take_event_types();
  const auto fifo = dir_.path() / "fifo.stl";
  // Opening a FIFO for reading blocks while it has no writer, so a late refusal would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir_.path() / "folder.stl");
  // The folder shows that an .stl name is not enough, and /dev/zero would never reach an end if it
  // were copied.
  for (const std::string& path :
       {fifo.string(), (dir_.path() / "folder.stl").string(), std::string("/dev/zero")}) {
    EXPECT_EQ(
        outcome(call("preset.import_asset",
                     {{"id", m.to_string()}, {"asset_kind", "bed_model_stl"}, {"path", path}})),
        "-32602 invalid params: " + path + ": not a regular file");
  }
  // The queue was emptied before the loop, so any event here would come from a refused import.
  EXPECT_TRUE(take_event_types().empty());
  EXPECT_TRUE(ok("preset.resolve_assets", {{"id", m.to_string()}})["bed_model"].is_null());
}

}  // namespace
