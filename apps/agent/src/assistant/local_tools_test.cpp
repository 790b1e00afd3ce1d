/*
 * Checks the local tools against an open test store, a hand-built preset map and the embedded
 * settings catalog. The store test covers sort order and the extra value per kind, the chain test
 * tells a broken chain from one that sets nothing, and the last test covers key lookup, the cap
 * and the search. Log captures are part of the checks, because a warning is the only thing that
 * separates the two kinds of missing value.
 */
#include "assistant/local_tools.hpp"

#include <gtest/gtest.h>

#include "assistant/catalog_testing.hpp"
#include "profile/store/store_testing.hpp"
#include "record/json.hpp"

namespace {

using assistant::testing::embedded_catalog;

namespace lt = assistant::local_tools;
using profile::testing::id;
using record::PresetKind;

// A store fixture whose log capture lives as long as the test, so the check for no warnings covers
// every listing made in it.
class LocalToolsStore : public profile::testing::OpenStoreTest {
 protected:
  // Saves a filament under a fixed id, which lets a test decide the order of equal names. The
  // parent is a shipped preset, so its chain can be resolved.
  record::Uuid add_filament(std::string_view uuid, std::string name) {
    auto p = profile::testing::preset(uuid, PresetKind::Filament);
    p.display_name = std::move(name);
    p.inherits_id = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01");  // a shipped PLA
    EXPECT_TRUE(store_->save_preset(p));
    return p.id;
  }
  db::testing::LogCapture logs_;
};

TEST_F(LocalToolsStore, FilamentsAreListedByLowerCasedNameWithTheirMaterial) {
  // Names equal but for case sort by id; a name that sorts after them comes last.
  add_filament("00000000-0000-4000-8000-000000000003", "zz mine");
  // Saved after the preset with id ending in 3 although its own id is lower, so the expected order
  // cannot come from the order of saving.
  add_filament("00000000-0000-4000-8000-000000000002", "ZZ Mine");
  add_filament("00000000-0000-4000-8000-000000000009", "ZZ minf");

  auto listed = lt::list_presets(*store_, PresetKind::Filament);
  ASSERT_TRUE(listed);
  const auto& briefs = (*listed)["presets"];
  std::vector<std::string> names;
  for (const auto& b : briefs) names.push_back(b["name"].get<std::string>());
  // Stops the test before the iterator arithmetic below could step outside the vector.
  ASSERT_GE(names.size(), 5u);
  // Both spellings of the first name lower to "zz mine", so id 2 comes before id 3; "zz minf"
  // follows because f sorts after e.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"ZZ Mine", "zz mine", "ZZ minf"}));
  for (const auto& b : briefs) {
    EXPECT_TRUE(b.contains("material_type")) << record::to_compact(b);
    EXPECT_FALSE(b.contains("layer_height"));
  }
  // Third from the end is the first of the three added presets, the one with id 2.
  const auto& mine = briefs[briefs.size() - 3];
  EXPECT_EQ(
      record::to_compact(mine),
      R"({"id":"00000000-0000-4000-8000-000000000002","material_type":"PLA","name":"ZZ Mine",)"
      R"("source":"user"})");

  auto all = lt::list_presets(*store_, std::nullopt);
  ASSERT_TRUE(all);
  // A listing without a kind also holds presets of other kinds, and carries neither extra key even
  // for filaments.
  EXPECT_GT((*all)["presets"].size(), briefs.size());
  for (const auto& b : (*all)["presets"]) {
    EXPECT_FALSE(b.contains("material_type") || b.contains("layer_height"));
  }
  auto processes = lt::list_presets(*store_, PresetKind::Process);
  ASSERT_TRUE(processes);
  for (const auto& b : (*processes)["presets"]) EXPECT_EQ(b["layer_height"], 0.2);
  EXPECT_TRUE(logs_.with_message("preset chain unreadable").empty());
}

TEST(LocalTools, AnUnreadableChainLeavesTheValueOutWithOneWarning) {
  db::testing::LogCapture logs;
  profile::presets::PresetMap presets;
  auto orphan =
      profile::testing::preset("00000000-0000-4000-8000-0000000000aa", PresetKind::Filament);
  // This parent is never put into the map, which is what makes the chain unreadable.
  orphan.inherits_id = id("00000000-0000-4000-8000-0000000000bb");
  presets.emplace(orphan.id, orphan);
  EXPECT_FALSE(lt::log_preset_chain_unreadable(presets, orphan, "filament_type"));
  const auto warned = logs.with_message("preset chain unreadable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["preset"], "00000000-0000-4000-8000-0000000000aa");
  EXPECT_EQ(warned[0]["key"], "filament_type");
  EXPECT_FALSE(warned[0]["error"].get<std::string>().empty());

  // A chain that sets nothing for the key says so without a warning.
  orphan.inherits_id.reset();
  // Assigned rather than emplaced, since emplace would keep the old entry that still has the
  // missing parent.
  presets[orphan.id] = orphan;
  EXPECT_FALSE(lt::log_preset_chain_unreadable(presets, orphan, "filament_type"));
  // Still the one warning from the first call; the second lookup added none.
  EXPECT_EQ(logs.with_message("preset chain unreadable").size(), 1u);
}

// Reduces a description to its keys in output order, so order and duplicates can be compared
// directly.
std::vector<std::string> described_keys(const record::Value& out) {
  std::vector<std::string> keys;
  for (const auto& s : out["settings"]) keys.push_back(s["key"].get<std::string>());
  return keys;
}

TEST(LocalTools, DescribeSettingsTakesRequestedKeysThenSearchHitsOnceEach) {
  const auto& defs = embedded_catalog().defs;
  // The engine's name and the catalog key of one setting give one description.
  const std::vector<std::string> both = {"temperature", "nozzle_temperature_normal", "no_such"};
  auto out = lt::describe_settings(defs, both, std::nullopt);
  // Three requested keys give one entry: the first two name the same setting and "no_such" matches
  // nothing.
  ASSERT_EQ(out["settings"].size(), 1u);
  const auto& d = out["settings"][0];
  EXPECT_EQ(d["key"], "nozzle_temperature_normal");
  EXPECT_EQ(d["scope"], "Filament");
  EXPECT_EQ(d["type"], "int");
  EXPECT_EQ(record::to_compact(d["range"]), R"({"max":500.0,"min":100.0})");
  EXPECT_FALSE(d.contains("enum_values"));
  for (const char* key : {"label", "tooltip", "default"}) EXPECT_TRUE(d.contains(key)) << key;
  EXPECT_TRUE(lt::describe_settings(defs, std::vector<std::string>{"print_sequence"},
                                    std::nullopt)["settings"][0]
                  .contains("enum_values"));

  // 50 known keys: the first 40 in the requested order.
  std::vector<std::string> fifty;
  // Taken from the end of the catalog backwards, so following catalog order instead of the
  // requested order would fail. The catalog must hold at least 50 definitions.
  for (std::size_t i = 0; i < 50; ++i) fifty.push_back(defs[defs.size() - 1 - i].key);
  // The requested keys alone fill the 40 places, so the search for "a" cannot add or displace
  // anything.
  EXPECT_EQ(described_keys(lt::describe_settings(defs, fifty, std::string("a"))),
            std::vector<std::string>(fifty.begin(), fifty.begin() + 40));

  // Blank search is no search; a search is case-blind, inside words, after the keys.
  EXPECT_TRUE(lt::describe_settings(defs, {}, std::string("   "))["settings"].empty());
  const std::vector<std::string> first = {"wall_loops"};
  // Trimmed and lowered, the text becomes "infill_dens", which lies inside
  // "sparse_infill_density".
  auto hits = described_keys(lt::describe_settings(defs, first, std::string(" INFILL_DENS ")));
  ASSERT_GE(hits.size(), 2u);
  EXPECT_EQ(hits[0], "wall_loops");
  EXPECT_NE(std::find(hits.begin(), hits.end(), "sparse_infill_density"), hits.end());
  EXPECT_EQ(std::count(hits.begin(), hits.end(), "wall_loops"), 1);
}

}  // namespace
