/*
 * Exercises the overlay of PresetStore against a store opened in a temporary directory. One test
 * checks that each refusal carries its exact text and stages nothing. The other follows a process
 * value from staging through the resolved map into a derived child, then commits again into that
 * child. The steps of the second test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include "profile/profile_testing.hpp"
#include "profile/store/init.hpp"
#include "profile/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace profile::testing;
using profile::store::PresetStore;
using record::PresetKind;
using record::SettingScope;
using record::SettingValue;
using record::SourceLayer;

// Both ids must name presets the store holds once opened, since the tests activate them without
// creating them.
const record::Uuid kOverlaySysProcess = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01");
const record::Uuid kOverlaySysFilament = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c02");

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = PresetStore::open(dir_.path() / "profiles", dir_.path() / "state",
                               db::shared(open_db(dir_.path())));
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  // Counts rows in the database itself, where a commit leaves one per merged key. The connection
  // lock ends on return.
  std::int64_t commit_events() {
    auto conn = store_->connection()->lock();
    return conn->prepare("SELECT COUNT(*) FROM profile_events WHERE op = 'commit_overlay'")
        .query_row([](const db::Row& r) { return r.i64(0); });
  }
  // Declared first so that it is destroyed last, after store_ and logs_.
  db::testing::TempDir dir_;
  db::testing::LogCapture logs_;
  std::shared_ptr<PresetStore> store_;
};

TEST_F(OverlayTest, StagingRefusesMacrosPhysicalOnlyAndAssistantLockedKeys) {
  // The filament lock case needs an active filament preset; without one the lock check is passed
  // over and the value would be staged.
  ASSERT_TRUE(store_->activate_preset(PresetKind::Filament, kOverlaySysFilament));
  struct Case {
    SettingScope scope;
    std::string key;
    SettingValue value;
    std::string text;
  };
  // machine_start_gcode appears twice: the string has the right type and reaches the macro
  // refusal, while the int is stopped by the earlier value check.
  const std::vector<Case> cases = {
      {SettingScope::Machine, "machine_start_gcode", SettingValue("G28"),
       "invalid setting key: macros are forbidden for AI overlay: machine_start_gcode"},
      {SettingScope::Machine, "machine_start_gcode", SettingValue(1),
       "setting machine_start_gcode expected String, got int"},
      {SettingScope::Machine, "nozzle_diameter_real", SettingValue(0.4),
       "setting 'nozzle_diameter_real' is physical_only and cannot be set via user RPC"},
      {SettingScope::Filament, "filament_abrasive", SettingValue(true),
       "setting 'filament_abrasive' is locked at level FullyLocked: key is locked and cannot be "
       "written by caller"},
  };
  for (const auto& c : cases) {
    auto r = store_->validate_ai_overlay(c.scope, c.key, c.value, "01S");
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_TRUE(store_->overlay().empty());
}

TEST_F(OverlayTest, CommitOnASystemPresetMakesAnAiTunedChild) {
  ASSERT_TRUE(store_->activate_preset(PresetKind::Process, kOverlaySysProcess));
  ASSERT_TRUE(
      store_->validate_ai_overlay(SettingScope::Process, "wall_loops", SettingValue(3), "01A"));
  ASSERT_TRUE(
      store_->validate_ai_overlay(SettingScope::Process, "wall_loops", SettingValue(4), "01B"));
  // Staged in another scope to show that committing Process leaves it alone.
  ASSERT_TRUE(store_->validate_ai_overlay(SettingScope::Filament, "filament_notes",
                                          SettingValue("x"), "01C"));

  profile::resolve::PresetSelection sel{.process_preset_id = kOverlaySysProcess};
  auto before = store_->flat_map(sel);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->at("wall_loops").source, SourceLayer::AiSuggestion);
  // The second staging replaced the first, so 4 from 01B shows here and 3 from 01A is gone.
  EXPECT_EQ(before->at("wall_loops").layer_suggestion_id, "01B");
  EXPECT_EQ(before->at("wall_loops").value, SettingValue(4));

  auto result = store_->commit_overlay(SettingScope::Process, std::nullopt);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(result->new_preset_id);
  auto child = *store_->get(*result->new_preset_id);
  EXPECT_EQ(child.display_name, "0.20mm Standard @Qidi X-Max 4 (AI tuned)");
  EXPECT_EQ(child.values.at("wall_loops"), SettingValue(4));
  EXPECT_EQ(result->merged_keys, std::vector<std::string>{"wall_loops"});
  EXPECT_EQ(commit_events(), 1);
  {
    auto conn = store_->connection()->lock();
    EXPECT_EQ(profile::store::active_triple::load(conn.get())->process, child.id);
  }
  auto overlay = store_->overlay();
  EXPECT_FALSE(overlay.contains(SettingScope::Process));
  EXPECT_TRUE(overlay.contains(SettingScope::Filament));

  // With the overlay entry gone, the same value must now come from the child, as a user layer.
  sel.process_preset_id = child.id;
  auto after = store_->flat_map(sel);
  EXPECT_EQ(after->at("wall_loops").source, SourceLayer::User);
  EXPECT_EQ(after->at("wall_loops").layer_preset_id, child.id);

  // Merging into the user child keeps its own value and skips the key.
  ASSERT_TRUE(
      store_->validate_ai_overlay(SettingScope::Process, "wall_loops", SettingValue(6), "01D"));
  ASSERT_TRUE(store_->validate_ai_overlay(SettingScope::Process, "top_shell_layers",
                                          SettingValue(7), "01E"));
  auto merged = store_->commit_overlay(SettingScope::Process, std::nullopt);
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->new_preset_id);
  EXPECT_EQ(merged->merged_keys, std::vector<std::string>{"top_shell_layers"});
  EXPECT_EQ(merged->skipped_keys, std::vector<std::string>{"wall_loops"});
  EXPECT_EQ(store_->get(child.id)->values.at("wall_loops"), SettingValue(4));
  // Each commit that merges a key adds one: the child went from 1 to 2 with wall_loops and to 3
  // with top_shell_layers.
  EXPECT_EQ(store_->get(child.id)->version, 3u);

  // Extruder fails on the missing active preset before the staged entries are looked at, so it
  // makes no difference that none are staged.
  EXPECT_EQ(store_->commit_overlay(SettingScope::Extruder, std::nullopt).error().text(),
            "invalid scope for operation: no active preset for scope Extruder; commit_overlay "
            "requires an active preset");
}

}  // namespace
