// Reconciling user presets with a vendor's new presets, and the apply that carries it out.
#include "profile/bundle/reconcile.hpp"

#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/read_file.hpp"
#include "base/sha256.hpp"
#include "core/db.hpp"
#include "profile/bundle/apply.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/profile_testing.hpp"
#include "record/record.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = profile::bundle;
namespace reconcile = profile::bundle::reconcile;
using profile::testing::id;
using record::PresetKind;
using record::PresetSource;
using record::SettingValue;

// Ids: system presets 1..., user presets u...
const std::string A = "10000000-0000-4000-8000-000000000001";
const std::string B = "10000000-0000-4000-8000-000000000002";
const std::string B2 = "10000000-0000-4000-8000-000000000003";
const std::string C = "10000000-0000-4000-8000-000000000004";
const std::string D = "10000000-0000-4000-8000-000000000005";
const std::string F = "10000000-0000-4000-8000-000000000006";
const std::string X = "10000000-0000-4000-8000-000000000009";  // another vendor's
const std::string GONE = "10000000-0000-4000-8000-00000000000a";
std::string u(int n) { return "20000000-0000-4000-8000-00000000000" + std::to_string(n); }

requests::Preset sys(const std::string& pid, std::optional<std::string> parent,
                     record::SettingValues values) {
  auto p = profile::testing::preset(pid, PresetKind::Process, PresetSource::System);
  if (parent) p.inherits_id = id(*parent);
  p.values = std::move(values);
  return p;
}
requests::Preset usr(int n, const std::string& parent, record::SettingValues values = {}) {
  auto p = profile::testing::preset(u(n), PresetKind::Process);
  p.inherits_id = id(parent);
  p.values = std::move(values);
  return p;
}

std::vector<requests::Preset> old_vendor() {
  return {sys(A, {}, {{"x", 1}, {"y", "a"}, {"order", SettingValue::List{1, 2}}}),
          sys(B, A, {{"z", true}}), sys(C, {}, {{"c", 3}}), sys(D, {}, {{"d", 4}}),
          sys(F, {}, {{"f", 5}})};
}
std::vector<requests::Preset> new_vendor() {
  // x turns 1 -> 1.0 (another kind), y changes, w is added, order keeps its elements and order.
  return {sys(A, {}, {{"x", 1.0}, {"y", "b"}, {"w", true}, {"order", SettingValue::List{1, 2}}}),
          sys(B2, A, {{"z", true}})};
}
requests::IndexMeta index_meta() {
  requests::IndexMeta info;
  info.supersedes = {{id(B), id(B2)}, {id(D), id(GONE)}, {id(F), id(GONE)}};
  info.deprecated_preset_ids = {id(D)};
  return info;
}
std::vector<requests::Preset> users() {
  return {usr(1, A, {{"y", "mine"}}), usr(2, B), usr(3, C, {{"own", 7}}), usr(4, D), usr(5, F),
          usr(6, X, {{"other", 1}})};
}

std::string report_text(const pb::ReconcileReport& r) { return record::to_text(r, false); }

TEST(Reconcile, ReportsEachKindOfChangeForThisVendorsChildrenOnly) {
  auto report = reconcile::reconcile_user_presets(
      reconcile::by_id(old_vendor()), reconcile::by_id(new_vendor()), users(), index_meta());
  nlohmann::json v = *record::write_value(report);
  // u3 lost its parent outright; u4's parent is deprecated and superseded by a missing id; u5's
  // superseded parent without deprecation yields nothing; u6's parent is another vendor's.
  EXPECT_EQ(v["orphaned"],
            nlohmann::json::parse(R"([{"former_parent_id":")" + C + R"(","user_preset_id":")" +
                                  u(3) + R"("},{"former_parent_id":")" + D +
                                  R"(","user_preset_id":")" + u(4) + R"("}])"));
  ASSERT_EQ(v["reparented"].size(), 1u);
  EXPECT_EQ(v["reparented"][0]["new_parent_id"], B2);
  // u1 overrides y and inherits w and x; u2 follows its new parent's chain (A's changes).
  std::vector<std::string> passthrough;
  for (const auto& e : v["passthrough_changed"]) {
    passthrough.push_back(e["user_preset_id"].get<std::string>().substr(34) + ":" +
                          e["key"].get<std::string>() + ":" + e["old_value"].dump() + "->" +
                          e["new_value"].dump());
  }
  EXPECT_THAT(passthrough,
              ::testing::ElementsAre("01:w:null->true", "01:x:1->1.0", "02:w:null->true",
                                     "02:x:1->1.0", "02:y:\"a\"->\"b\""));
  ASSERT_EQ(v["kept_user_override"].size(), 1u);
  EXPECT_EQ(v["kept_user_override"][0], (nlohmann::json{{"key", "y"},
                                                        {"user_preset_id", u(1)},
                                                        {"user_value", "mine"},
                                                        {"vendor_new_value", "b"},
                                                        {"vendor_old_value", "a"}}));
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An index may spell the replaced id in any form the UUID reader takes; the child still moves.
TEST(Reconcile, SupersedesKeysAreUuidsInAnySpelling) {
  std::string simple = B;
  std::erase(simple, '-');
  for (const std::string& key : {B, upper(B), "{" + B + "}", "urn:uuid:" + B, simple}) {
    auto info = record::from_text<requests::IndexMeta>(R"({"supersedes":{")" + key + R"(":")" +
                                                       upper(B2) + R"("}})");
    ASSERT_TRUE(info) << key << ": " << info.error().text();
    auto report = reconcile::reconcile_user_presets(reconcile::by_id(old_vendor()),
                                                    reconcile::by_id(new_vendor()), users(), *info);
    ASSERT_EQ(report.reparented.size(), 1u) << key;
    EXPECT_EQ(report.reparented[0].user_preset_id, id(u(2))) << key;
    EXPECT_EQ(report.reparented[0].new_parent_id, id(B2)) << key;
  }
  auto twice = record::from_text<requests::IndexMeta>(R"({"supersedes":{")" + B + R"(":")" + C +
                                                      R"(",")" + B + R"(":")" + B2 + R"("}})");
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(twice->supersedes, (std::map<record::Uuid, record::Uuid>{{id(B), id(B2)}}));
  // Two spellings of one id are one name: the later pair in the text wins.
  auto respelled = record::from_text<requests::IndexMeta>(
      R"({"supersedes":{")" + simple + R"(":")" + C + R"(",")" + B + R"(":")" + B2 + R"("}})");
  ASSERT_TRUE(respelled) << respelled.error().text();
  EXPECT_EQ(respelled->supersedes, (std::map<record::Uuid, record::Uuid>{{id(B), id(B2)}}));
  struct Case {
    const char* index;
    const char* error;
  } refused[] = {
      {R"({"supersedes":{"not-a-uuid":"10000000-0000-4000-8000-000000000003"}})",
       "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 27"},
      {R"({"supersedes":{"10000000-0000-4000-8000-000000000002":"b2"}})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 2 at "
       "line 1 column 58"},
      {R"({"supersedes":[]})", "invalid type: sequence, expected a map at line 1 column 14"},
  };
  for (const auto& c : refused) {
    auto info = record::from_text<requests::IndexMeta>(c.index);
    ASSERT_FALSE(info) << c.index;
    EXPECT_EQ(info.error().text(), c.error);
  }
}

TEST(Reconcile, ChainsStopAtCyclesAndDepth) {
  std::vector<requests::Preset> chain;
  for (int i = 0; i < 20; ++i) {
    char pid[40];
    std::snprintf(pid, sizeof pid, "30000000-0000-4000-8000-%012d", i);
    chain.push_back(sys(pid, {}, {{"k" + std::to_string(i), i}}));
    if (i > 0) chain.back().inherits_id = chain[i - 1].id;
  }
  chain[0].inherits_id = chain[19].id;  // a cycle as well
  auto values = reconcile::resolve_chain_values(reconcile::by_id(chain), chain[19].id);
  EXPECT_EQ(values.size(), 17u);
  EXPECT_TRUE(values.contains("k3"));
  EXPECT_FALSE(values.contains("k2"));
}

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "profiles";
    ctx_.root = root_;
    ctx_.db = db::shared(profile::testing::open_db(dir_.path()));
    for (const auto& p : old_vendor())
      put(root_ / "system/vantrel/process" / (p.id.to_string() + ".json"), p);
    base::write_file_atomic(root_ / "system/vantrel/extruder/e.json", "ext");
    for (const auto& p : users()) ASSERT_TRUE(profile::presets::write_json_atomic(root_, p));
    base::write_file_atomic(root_ / "settings_schema.json", "old-catalog");
    events_ = ctx_.events.subscribe();
  }
  static void put(const fs::path& path, const requests::Preset& p) {
    fs::create_directories(path.parent_path());
    base::write_file_atomic(path, requests::write_preset_file(p));
  }
  // Records a staged row whose content hash is that of the members written; `edit` changes the
  // members before both happen.
  using Members = std::map<std::string, std::string>;
  std::string stage(const std::string& version, bool with_catalog,
                    const std::function<void(Members&)>& edit = {}) {
    Members members;
    for (const auto& p : new_vendor()) {
      members["process/" + p.id.to_string() + ".json"] = requests::write_preset_file(p);
    }
    members["index.json"] = record::to_text(index_meta(), false);
    if (with_catalog) members["settings_schema.json"] = "new-catalog";
    if (edit) edit(members);
    fs::path staging = root_ / ".staging/vantrel" / version;
    std::vector<pb::ArchiveEntry> entries;
    for (const auto& [name, bytes] : members) {
      fs::create_directories((staging / name).parent_path());
      base::write_file_atomic(staging / name, bytes);
      entries.push_back({name, bytes});
    }
    auto bundle_id = pb::store::insert_staged_bundle(
        *ctx_.db, {"vantrel", version, base::sha256_hex(*pb::write_tar(entries)), "local://x",
                   std::nullopt, record::DateTime::now(), true});
    EXPECT_TRUE(bundle_id);
    return *bundle_id;
  }
  requests::Preset user_file(int n) {
    return *profile::presets::read_preset_file(root_ / "user/process" / (u(n) + ".json"));
  }
  // Preview and apply both refuse the bundle with `refusal`; the row stays staged, nothing on disk
  // changes, no event is sent and the apply lock is free again.
  void expect_refused_unchanged(const std::string& bundle_id, const std::string& refusal) {
    auto preview = pb::apply::preview_apply(ctx_, bundle_id);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().text(), refusal);
    requests::ApplyInputs inputs;
    inputs.bundle_id = bundle_id;
    auto applied = pb::apply::apply_update(ctx_, inputs);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(), refusal);
    EXPECT_EQ(state_of(bundle_id), pb::BundleApplyState::Staged);
    EXPECT_FALSE(fs::exists(root_ / "snapshots"));
    EXPECT_EQ(base::read_file(root_ / "settings_schema.json"), "old-catalog");
    EXPECT_TRUE(fs::exists(root_ / "system/vantrel/process" / (C + ".json")));
    EXPECT_FALSE(fs::exists(root_ / "system/vantrel/process" / (B2 + ".json")));
    EXPECT_EQ(user_file(2).inherits_id, id(B));
    EXPECT_EQ(events_.try_recv().status, base::RecvStatus::Empty);
    EXPECT_TRUE(pb::lock::acquire_apply_lock(ctx_.db, "next"));
  }
  pb::BundleApplyState state_of(const std::string& bundle_id) {
    auto rows = *pb::store::list_installed_bundles(*ctx_.db);
    for (const auto& r : rows) {
      if (r.id == bundle_id) return r.apply_state;
    }
    return pb::BundleApplyState::RolledBack;
  }
  db::testing::TempDir dir_;
  fs::path root_;
  pb::BundleContext ctx_;
  base::Receiver<core::BundleEvent> events_;
};

TEST_F(Apply, PreviewMatchesTheApplyWhichCarriesOutTheReport) {
  std::string bundle_id = stage("2026.11", true);
  auto preview = pb::apply::preview_apply(ctx_, bundle_id);
  ASSERT_TRUE(preview) << preview.error().text();
  requests::ApplyInputs inputs;
  inputs.bundle_id = bundle_id;
  inputs.per_key_decisions[u(1)]["y"] = "take_vendor";
  inputs.per_key_decisions[u(3)]["own"] = "take_vendor";  // no kept override: nothing
  auto applied = pb::apply::apply_update(ctx_, inputs);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(report_text(*applied), report_text(*preview));
  EXPECT_EQ(state_of(bundle_id), pb::BundleApplyState::Committed);

  EXPECT_FALSE(user_file(1).values.contains("y"));
  EXPECT_EQ(user_file(2).inherits_id, id(B2));
  auto orphan = user_file(3);
  EXPECT_EQ(orphan.inherits_id, id(C));
  ASSERT_TRUE(orphan.archived_resolved);
  EXPECT_EQ(*orphan.archived_resolved, (record::SettingValues{{"c", 3}, {"own", 7}}));
  EXPECT_TRUE(user_file(3).values.contains("own"));
  EXPECT_FALSE(user_file(6).archived_resolved);  // another vendor's child is left alone
  EXPECT_EQ(base::read_file(root_ / "settings_schema.json"), "new-catalog");
  EXPECT_FALSE(fs::exists(root_ / "system/vantrel/process" / (C + ".json")));
  EXPECT_TRUE(fs::exists(root_ / "system/vantrel/process" / (B2 + ".json")));
  EXPECT_EQ(base::read_file(root_ / "system/vantrel/extruder/e.json"), "ext");

  auto event = events_.try_recv();
  ASSERT_EQ(event.status, base::RecvStatus::Value);
  EXPECT_EQ(event.value->value["kind"], "applied");
  EXPECT_EQ(event.value->value["passthrough_changed_count"], applied->passthrough_changed.size());
  EXPECT_EQ(event.value->value["orphaned_count"], 2);

  auto again = pb::apply::apply_update(ctx_, inputs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "io: bundle " + bundle_id + " not in state staged");
}

TEST_F(Apply, WithoutACatalogTheUserFolderChangesOnlyByReconcile) {
  std::string bundle_id = stage("2026.11", false);
  requests::ApplyInputs inputs;
  inputs.bundle_id = bundle_id;
  ASSERT_TRUE(pb::apply::apply_update(ctx_, inputs));
  EXPECT_EQ(base::read_file(root_ / "settings_schema.json"), "old-catalog");
  EXPECT_EQ(user_file(1).values.at("y"), SettingValue("mine"));  // no decision: override kept
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_NE(e.path().filename().string().rfind("pivot.", 0), 0u);
  }
}

TEST_F(Apply, AFailureRestoresTheSnapshotAtOnceAndMarksTheRowFailed) {
  // A preset the reconcile cannot read, found only after the vendor folder was replaced.
  const std::string bad = "machine/30000000-0000-4000-8000-00000000000b.json";
  std::string bundle_id = stage("2026.11", true, [&](Members& m) { m[bad] = "{"; });
  requests::ApplyInputs inputs;
  inputs.bundle_id = bundle_id;
  auto applied = pb::apply::apply_update(ctx_, inputs);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "io: " + (root_ / "system/vantrel" / bad).string() +
                                        ": EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(state_of(bundle_id), pb::BundleApplyState::Failed);
  EXPECT_TRUE(fs::exists(root_ / "system/vantrel/process" / (C + ".json")));
  EXPECT_FALSE(fs::exists(root_ / "system/vantrel" / bad));
  EXPECT_EQ(base::read_file(root_ / "settings_schema.json"), "old-catalog");
  EXPECT_EQ(user_file(2).inherits_id, id(B));
  EXPECT_EQ(events_.try_recv().status, base::RecvStatus::Empty);
  // The lock went with the flow.
  EXPECT_TRUE(pb::lock::acquire_apply_lock(ctx_.db, "next"));
}

// The disk fills while the failed apply closes its row: the row is written `failed` with the
// lock's release as soon as it can be, instead of staying in its intermediate state (which would
// have the next start restore the snapshot again, over whatever changed meanwhile).
TEST_F(Apply, AFailedApplysRowThatCannotBeClosedIsClosedAtTheNextLook) {
  const std::string bad = "machine/30000000-0000-4000-8000-00000000000b.json";
  std::string bundle_id = stage("2026.11", true, [&](Members& m) { m[bad] = "{"; });
  ctx_.db->lock()->execute_batch(
      "CREATE TEMP TRIGGER full_disk BEFORE UPDATE ON bundles WHEN NEW.apply_state = 'failed' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  requests::ApplyInputs inputs;
  inputs.bundle_id = bundle_id;
  ASSERT_FALSE(pb::apply::apply_update(ctx_, inputs));
  EXPECT_EQ(state_of(bundle_id), pb::BundleApplyState::Reconciling);
  EXPECT_TRUE(pb::lock::apply_lock_holder(*ctx_.db));  // the operation has ended all the same

  ctx_.db->lock()->execute_batch("DROP TRIGGER temp.full_disk");
  EXPECT_TRUE(pb::lock::apply_lock_holder(*ctx_.db));
  EXPECT_EQ(state_of(bundle_id), pb::BundleApplyState::Failed);
  auto held = ctx_.db->lock()
                  ->prepare("SELECT held_by IS NULL FROM apply_lock WHERE id=1")
                  .query_row([](const db::Row& r) { return r.i64(0); });
  EXPECT_EQ(held, 1);
}

// A write in progress beside the apply (or one a killed process left) is the atomic writer's
// temporary file, which may be renamed away at any moment: neither the snapshot nor the new
// user folder reads it.
TEST_F(Apply, TheAtomicWritersTemporaryFilesAreNotPartOfTheApply) {
  std::string bundle_id = stage("2026.11", true);
  const std::string temp = u(1) + ".4242-7-0a1b2c3d.json.tmp";
  ASSERT_TRUE(base::is_atomic_temp_name(temp));
  base::write_file_atomic(root_ / "user/process" / temp, "half a preset");
  requests::ApplyInputs inputs;
  inputs.bundle_id = bundle_id;
  auto applied = pb::apply::apply_update(ctx_, inputs);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_FALSE(fs::exists(root_ / "user/process" / temp));
  auto snapshots = pb::snapshot::list_snapshots(root_);
  ASSERT_TRUE(snapshots);
  ASSERT_EQ(snapshots->size(), 1u);
  const fs::path probe = dir_.path() / "probe";
  ASSERT_TRUE(
      pb::snapshot::restore_dir_archive(snapshots->front().snapshot_path / "user.tar.zst", probe));
  EXPECT_TRUE(fs::exists(probe / "process" / (u(1) + ".json")));
  EXPECT_FALSE(fs::exists(probe / "process" / temp));
}

// A `supersedes` that does not read refuses the bundle before the snapshot, the catalog, the
// vendor folder or any user preset is touched.
TEST_F(Apply, AnIndexThatDoesNotReadRefusesTheBundleBeforeAnythingChanges) {
  std::string bundle_id = stage("2026.11", true, [](Members& m) {
    m["index.json"] = R"({"supersedes":{"not-a-uuid":")" + B2 + R"("}})";
  });
  const std::string refusal =
      "io: UUID parsing failed: invalid character: found `n` at 1 at line 1 column 27";
  expect_refused_unchanged(bundle_id, refusal);
}

// The staging folder is shared by every row of a version: whatever makes its files differ from
// what the row was staged with refuses preview and apply before anything changes.
TEST_F(Apply, StagedFilesThatAreNotTheRowsRefuseTheBundleAndChangeNothing) {
  const fs::path staging = root_ / ".staging/vantrel/2026.11";
  const std::string member = "process/" + B2 + ".json";
  struct Case {
    const char* name;
    std::function<void()> tamper;
  };
  const Case cases[] = {
      {"a member's bytes", [&] { base::write_file_atomic(staging / member, "{}"); }},
      {"a member gone", [&] { fs::remove(staging / member); }},
      {"the catalog gone", [&] { fs::remove(staging / "settings_schema.json"); }},
      {"a stray preset file",
       [&] { base::write_file_atomic(staging / "process/extra.json", "{}"); }},
      {"a link in place of a member",
       [&] {
         const fs::path copy = dir_.path() / "outside.json";
         fs::copy_file(staging / member, copy, fs::copy_options::overwrite_existing);
         fs::remove(staging / member);
         fs::create_symlink(copy, staging / member);
       }},
      {"the folder gone", [&] { fs::remove_all(staging); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging);
    std::string bundle_id = stage("2026.11", true);
    c.tamper();
    const std::string refusal = "io: the staged files of bundle " + bundle_id +
                                " (vantrel 2026.11) are not the ones it was staged with "
                                "(content_hash mismatch); stage the bundle again";
    expect_refused_unchanged(bundle_id, refusal);
  }
}

TEST_F(Apply, RowNamesThatAreNoPlainFolderTouchNothing) {
  auto bundle_id = pb::store::insert_staged_bundle(
      *ctx_.db,
      {"..", "1", std::string(64, 'a'), "local://x", std::nullopt, record::DateTime::now(), true});
  ASSERT_TRUE(bundle_id);
  requests::ApplyInputs inputs;
  inputs.bundle_id = *bundle_id;
  auto applied = pb::apply::apply_update(ctx_, inputs);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "io: vendor id or bundle version is not a plain folder name");
  EXPECT_FALSE(fs::exists(root_ / "snapshots"));
  EXPECT_EQ(state_of(*bundle_id), pb::BundleApplyState::Staged);
}

}  // namespace
