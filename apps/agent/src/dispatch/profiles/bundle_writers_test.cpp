// A bundle apply beside a connection that keeps writing a setting: every write the agent
// acknowledged is still the preset's value afterwards, in the store and in its file.
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/sha256.hpp"
#include "dispatch/profiles/profile_arms_testing.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/context.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/bundle/store.hpp"
#include "profile/presets/preset_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = profile::bundle;
using dispatch::testing::kShippedMachine;
using dispatch::testing::kShippedProcess;
using dispatch::testing::outcome;
using nlohmann::json;
using record::PresetKind;

// Enough rounds for a lost write to show, few enough to stay quick. The test does not rely on
// the two overlapping in any particular way to pass.
constexpr int kRounds = 24;

class ApplyBesideWriters : public dispatch::testing::PresetArmsTest {
 protected:
  void SetUp() override {
    PresetArmsTest::SetUp();
    ASSERT_TRUE(store().activate_preset(PresetKind::Process, kShippedProcess));
    auto ctx = std::make_shared<pb::BundleContext>();
    ctx->root = state_->paths.profiles;
    ctx->db = state_->preset_db;
    ctx->events = state_->events.bundle;
    ctx->presets = state_->presets;
    state_->bundles = ctx;
    // The writer goes round many keys, so that a write lost in memory is not hidden by the next
    // one: the next write of the preset saves the older state of every other key. The first
    // write forks the shipped process preset; the writer then keeps to the fork.
    for (const auto& def : store().settings_schema().defs) {
      if (def.scope != record::SettingScope::Process || def.type != record::SettingType::Float ||
          def.physical_only || !def.range || def.range->min > 0 || def.range->max < 100) {
        continue;
      }
      auto r = call("setting.set", {{"scope", "Process"}, {"key", def.key}, {"value", 0.5}});
      if (!r) continue;
      fork_ = *record::Uuid::parse((*r)["preset_id"].get<std::string>());
      keys_.push_back(def.key);
      if (keys_.size() == 12) break;
    }
    ASSERT_GE(keys_.size(), 4u);
  }

  // Write n: one key in turn, a value no earlier write of that key in the round had.
  const std::string& key_of(int n) const {
    return keys_[static_cast<std::size_t>(n) % keys_.size()];
  }
  static double value_of(int n) { return static_cast<double>(n % 1000) / 10.0; }

  // A staged bundle of a new version of a vendor of its own: one machine preset, made from the
  // shipped one (whose vendor, and the writer's preset, the apply leaves alone).
  std::string stage(int round) {
    const std::string version = "2026." + std::to_string(100 + round);
    auto shipped = store().get(kShippedMachine);
    EXPECT_TRUE(shipped) << shipped.error().text();
    if (!shipped) return {};
    requests::Preset vendor = *shipped;
    vendor.id = record::Uuid::v4();
    vendor.vendor_id = "acme";
    vendor.display_name = "Vendor machine " + version;
    std::vector<pb::ArchiveEntry> members = {
        {"index.json", "{}"},
        {"machine/" + vendor.id.to_string() + ".json", requests::write_preset_file(vendor)}};
    const fs::path staging = pb::layout::staging_dir(state_->paths.profiles, "acme", version);
    for (const auto& m : members) {
      fs::create_directories((staging / m.name).parent_path());
      base::write_file_atomic(staging / m.name, m.content);
    }
    auto hash = base::sha256_hex(*pb::write_tar(members));
    auto id = pb::store::insert_staged_bundle(
        *state_->preset_db,
        {"acme", version, hash, "test", std::nullopt, record::DateTime::now(), true});
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }

  // The keys whose value in the store or in the preset's file is not the last one acknowledged.
  std::vector<std::string> lost(const std::map<std::string, double>& acked) {
    auto file = profile::presets::read_preset_file(state_->paths.profiles / "user" / "process" /
                                                   (fork_.to_string() + ".json"));
    EXPECT_TRUE(file) << file.error().text();
    const auto stored = store().get(fork_);
    EXPECT_TRUE(stored) << stored.error().text();
    if (!file || !stored) return {"the preset"};
    std::vector<std::string> out;
    for (const auto& [key, v] : acked) {
      const record::SettingValue want(v);
      if (file->values.at(key) != want || stored->values.at(key) != want) out.push_back(key);
    }
    return out;
  }

  std::vector<std::string> keys_;
  record::Uuid fork_;
};

TEST_F(ApplyBesideWriters, EveryAcknowledgedWriteOutlivesTheApply) {
  int lost_rounds = 0;
  std::vector<std::string> refusals;
  int next = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string bundle_id = stage(round);
    std::atomic<bool> stop{false};
    std::atomic<int> acknowledged{0};
    std::map<std::string, double> acked;  // the writer's until it is joined
    std::string refusal;
    std::thread writer([&] {
      while (!stop.load()) {
        const int n = next++;
        auto r =
            call("setting.set", {{"scope", "Process"}, {"key", key_of(n)}, {"value", value_of(n)}});
        if (r) {
          acked[key_of(n)] = value_of(n);
        } else if (refusal.empty()) {
          refusal = outcome(r);
        }
        acknowledged.fetch_add(1);
      }
    });
    // The apply starts once the writer is under way, so that the two overlap.
    while (acknowledged.load() == 0) std::this_thread::yield();
    auto applied = call("bundle.apply_update", {{"bundle_id", bundle_id}});
    stop.store(true);
    writer.join();
    EXPECT_EQ(outcome(applied), "ok") << "round " << round;
    if (!refusal.empty()) refusals.push_back(refusal);
    if (!lost(acked).empty()) ++lost_rounds;
  }
  EXPECT_EQ(lost_rounds, 0) << "rounds in which an acknowledged write was lost";
  // A single setting is not refused while an apply holds the lock: it waits for the apply.
  EXPECT_EQ(refusals, std::vector<std::string>{});
}

}  // namespace
