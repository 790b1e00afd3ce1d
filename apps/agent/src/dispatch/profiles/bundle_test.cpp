/*
 * Runs the bundle.* methods by name over a temporary profile tree and checks the answers, the
 * files, the events and the list of installed bundles. The fixture points a BundleContext at that
 * tree and at the agent's own database and event channel, so a lock row written with sql is the
 * one the methods meet. Refused calls are checked twice over: for their exact text, and for
 * leaving files, records and events as they were.
 */
#include "dispatch/profiles/bundle.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/read_file.hpp"
#include "dispatch/arms_testing.hpp"
#include "profile/bundle/context.hpp"
#include "profile/bundle/snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using dispatch::testing::outcome;

class BundleArm : public dispatch::testing::ArmsTest {
 protected:
  // The order matters: the base class provides dir_ and state_, the context must be in state_
  // before the first bundle call, and the subscription must exist before a test causes events.
  // seeded_ is the list before any test step, kept for comparison because the seed makes it differ
  // from an empty one.
  void SetUp() override {
    ArmsTest::SetUp();
    root_ = dir_.path() / "profiles";
    put(root_ / "system/vantrel/machine/m.json", "m");
    put(root_ / "user/process/u.json", "u");
    auto ctx = std::make_shared<profile::bundle::BundleContext>();
    ctx->root = root_;
    ctx->db = state_->db;
    ctx->events = state_->events.bundle;
    state_->bundles = ctx;
    events_ = state_->events.bundle.subscribe();
    // The shipped seed, installed when the preset store first opened.
    seeded_ = ok("bundle.list_installed");
  }
  static void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    base::write_file_atomic(p, bytes);
  }
  // Takes what is waiting without blocking and stops at the first status other than Value. The
  // events are consumed, so a second call gives only newer ones.
  std::vector<nlohmann::json> drain() {
    std::vector<nlohmann::json> out;
    for (auto e = events_.try_recv(); e.status == base::RecvStatus::Value; e = events_.try_recv()) {
      out.push_back(e.value->value);
    }
    return out;
  }
  fs::path root_;
  base::Receiver<core::BundleEvent> events_;
  nlohmann::json seeded_;
};

TEST_F(BundleArm, NamesAndParametersAreCheckedExactly) {
  struct Case {
    std::string method;
    // Raw JSON text, so that a case can pass null, an array or an escaped NUL.
    std::string params;
    std::string outcome;
  };
  // Names match exactly, in case and in length. null and [] read as parameters with no members. A
  // NUL in a path is an invalid parameter, -32602, found before the file is looked for. An unknown
  // bundle id gets the same answer as one that is not staged.
  const std::vector<Case> cases = {
      {"bundle.Rollback", "{}", "-32603 unknown bundle method: bundle.Rollback"},
      {"bundle.rollback2", "{}", "-32603 unknown bundle method: bundle.rollback2"},
      {"bundle.rollback", "null", "-32603 snapshot_ts required"},
      {"bundle.rollback", "[]", "-32603 snapshot_ts required"},
      {"bundle.rollback", R"({"snapshot_ts":5})",
       "-32603 invalid type: integer `5`, expected a string"},
      {"bundle.import_local", R"({"sig_path":"s"})", "-32603 tar_path required"},
      {"bundle.import_local", R"({"tar_path":"t"})", "-32603 sig_path required"},
      {"bundle.import_local", R"({"tar_path":"/t\u0000.tar","sig_path":"s"})",
       "-32602 invalid params: tar_path holds a NUL character"},
      {"bundle.import_local", R"({"tar_path":"/t","sig_path":"/s\u0000.sig"})",
       "-32602 invalid params: sig_path holds a NUL character"},
      {"bundle.preview_apply", "{}", "-32603 bundle_id required"},
      {"bundle.preview_apply", R"({"bundle_id":"nope"})",
       "-32603 io: bundle nope not in state staged"},
      {"bundle.apply_update", R"({"per_key_decisions":{}})",
       "-32603 apply_update params: missing field `bundle_id`"},
      {"bundle.apply_update", R"({"bundle_id":"nope","per_key_decisions":{"u":{"k":1}}})",
       "-32603 apply_update params: invalid type: integer `1`, expected a string"},
      {"bundle.apply_update", R"({"bundle_id":"nope"})",
       "-32603 io: bundle nope not in state staged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call(c.method, nlohmann::json::parse(c.params))), c.outcome) << c.method;
  }
  EXPECT_EQ(ok("bundle.check_updates"), nlohmann::json::array());
  EXPECT_EQ(ok("bundle.list_installed"), seeded_);
  EXPECT_EQ(ok("bundle.list_snapshots"), nlohmann::json::array());
  // A negative count and a fractional number of days are not refused; with no snapshots there is
  // nothing to delete.
  EXPECT_EQ(ok("bundle.purge_snapshots", {{"keep_count", -1}, {"older_than_days", 2.5}}),
            (nlohmann::json{{"deleted_count", 0}}));
  // The wake signal is left over from the check_updates call above, which set it without waiting
  // for anyone to take it.
  EXPECT_TRUE(state_->bundles->sync_wake.take());
}

TEST_F(BundleArm, DisableSyncAnnouncesItEveryTime) {
  EXPECT_EQ(ok("bundle.disable_sync"), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(ok("bundle.disable_sync"), (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(state_->bundles->sync_disabled.load());
  EXPECT_EQ(drain(), (std::vector<nlohmann::json>(2, {{"kind", "sync_disabled"}})));
}

TEST_F(BundleArm, RollbackRestoresAListedSnapshotOnly) {
  // The snapshot is made through the library while u.json holds "u"; the file is changed
  // afterwards, so a restore can be told from no restore.
  auto snap = profile::bundle::snapshot::create_snapshot(
      root_, root_ / "snapshots", {"bundle_apply", std::string("2"), std::string("vantrel")});
  ASSERT_TRUE(snap);
  // The last part of the path is the name that rollback takes as snapshot_ts.
  std::string name = snap->snapshot_path.filename().string();
  put(root_ / "user/process/u.json", "changed");
  // Paths that climb out of the snapshot folder or reach below it get the same "not found" as a
  // plain unknown name.
  for (std::string bad : {"../user", "a/b", "..", "", "nope"}) {
    EXPECT_EQ(outcome(call("bundle.rollback", {{"snapshot_ts", bad}})),
              "-32603 io: snapshot " + bad + " not found");
  }
  // If a refused rollback had removed the file, this compares an empty text and fails, instead of
  // reading a missing file.
  EXPECT_EQ(fs::exists(root_ / "user/process/u.json")
                ? base::read_file(root_ / "user/process/u.json")
                : "",
            "changed");
  EXPECT_EQ(ok("bundle.rollback", {{"snapshot_ts", name}}), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(base::read_file(root_ / "user/process/u.json"), "u");
  auto events = drain();
  // One event in all: the refused names above sent none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "rolled_back");
  EXPECT_EQ(events[0]["snapshot_ts"], name);
  // A rollback first takes a snapshot of the state it is about to replace and names it in its
  // event, so the rollback can itself be undone.
  std::string pre = events[0]["pre_rollback_snapshot_ts"];
  EXPECT_THAT(pre, ::testing::EndsWith(".pre_rollback"));
  // Rolling back to the pre-rollback snapshot returns to the state before.
  EXPECT_EQ(ok("bundle.rollback", {{"snapshot_ts", pre}}), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(base::read_file(root_ / "user/process/u.json"), "changed");
  // The one made at the start and one pre-rollback snapshot from each of the two successful
  // rollbacks.
  EXPECT_EQ(ok("bundle.list_snapshots").size(), 3u);
}

TEST_F(BundleArm, AHeldLockRefusesBundleWritersAndGatedMethods) {
  // The lock counts as held whatever name is in held_by; no running operation has to match it.
  sql("UPDATE apply_lock SET held_by='bundle.apply_update#x' WHERE id=1");
  // The parameters in this test would fail by themselves, as there is no snapshot "x" and no file
  // "t". The busy answer shows that the lock is tried before they are looked up.
  EXPECT_EQ(outcome(call("bundle.rollback", {{"snapshot_ts", "x"}})),
            "-32603 busy: another bundle operation is in progress");
  EXPECT_EQ(outcome(call("bundle.import_local", {{"tar_path", "t"}, {"sig_path", "s"}})),
            "-32603 busy: another bundle operation is in progress");
  // A method outside the family reports the held lock with its own code, -32004, and the same
  // text.
  EXPECT_EQ(outcome(call("preset.activate", {{"preset_id", "x"}})),
            "-32004 busy: another bundle operation is in progress");
  EXPECT_EQ(outcome(call("bundle.purge_snapshots")),
            "-32603 busy: another bundle operation is in progress");
  // Reading the list does not need the lock.
  EXPECT_EQ(ok("bundle.list_installed"), seeded_);
}

TEST_F(BundleArm, ImportRefusesOversizedUnsignedOrOddInputsAndRecordsNothing) {
  put(dir_.path() / "b.tar.zst", "x");
  // One byte over the cap: 2^20 + 1 = 1048577.
  put(dir_.path() / "big.sig", std::string((1 << 20) + 1, ' '));
  // A well-formed signature file, so the import gets as far as asking who signed it. The odd
  // vendor_id never comes into the answer, because the unknown key is refused first.
  put(dir_.path() / "b.sig",
      R"({"signing_key_id":"someone","ed25519_sig":"AA==","signed_message":{"schema_version":1,)"
      R"("vendor_id":"../x","bundle_version":"1","content_hash":"00"}})");
  auto import = [&](std::string tar, std::string sig) {
    return outcome(call("bundle.import_local", {{"tar_path", (dir_.path() / tar).string()},
                                                {"sig_path", (dir_.path() / sig).string()}}));
  };
  // A missing file passes the file-type check and fails in the import, -32603; the directory below
  // exists but is not a regular file, so it is refused earlier, -32602.
  EXPECT_EQ(import("missing", "b.sig"),
            "-32603 " + (dir_.path() / "missing").string() + ": No such file or directory");
  EXPECT_EQ(import(".", "b.sig"),
            "-32602 invalid params: " + (dir_.path() / ".").string() + ": not a regular file");
  // A FIFO would hold a blocking open for ever, a device would never end.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.sig").c_str(), 0600), 0);
  EXPECT_EQ(
      import("b.tar.zst", "fifo.sig"),
      "-32602 invalid params: " + (dir_.path() / "fifo.sig").string() + ": not a regular file");
  EXPECT_EQ(outcome(call("bundle.import_local", {{"tar_path", "/dev/zero"},
                                                 {"sig_path", (dir_.path() / "b.sig").string()}})),
            "-32602 invalid params: /dev/zero: not a regular file");
  // The blanks would not parse as a signature either, but the size is what gets reported.
  EXPECT_EQ(import("b.tar.zst", "big.sig"),
            "-32603 " + (dir_.path() / "big.sig").string() + ": size 1048577 > cap 1048576");
  // The archive is a single "x", yet the answer is about the key: the signature is judged before
  // the archive's content is.
  EXPECT_EQ(import("b.tar.zst", "b.sig"),
            "-32603 signature invalid: key someone not trusted for role VendorBundle");
  // After all the refusals there is no new record, no staging folder and no event.
  EXPECT_EQ(ok("bundle.list_installed"), seeded_);
  EXPECT_FALSE(fs::exists(root_ / ".staging"));
  EXPECT_TRUE(drain().empty());
}

}  // namespace
