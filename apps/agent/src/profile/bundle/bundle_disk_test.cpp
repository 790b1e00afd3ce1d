// The on-disk side: the pivot commit, snapshots and the start-up recovery.
#include <sys/stat.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/read_file.hpp"
#include "core/db.hpp"
#include "core/db_testing.hpp"
#include "platform/child_process.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/recovery.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"
#include "support/private_tmpfs.hpp"

namespace {

namespace fs = std::filesystem;
namespace layout = profile::bundle::layout;
namespace snapshot = profile::bundle::snapshot;
namespace recovery = profile::bundle::recovery;
using profile::bundle::BundleApplyState;

// Makes the parent folders as well, so a test can lay out a whole tree by naming its files.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  base::write_file_atomic(p, bytes);
}
std::string get(const fs::path& p) { return base::read_file(p); }

// Gives each test a small profile root with one vendor and two user presets. Both sides have an
// `extruder` folder, which is not one of the bundle kinds (machine, process, filament), so the
// tests can tell code that handles only those kinds from code that handles the whole tree. There
// is no settings_schema.json at first; a test that needs a catalog writes it.
class BundleDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is a subfolder, which leaves the rest of the temporary folder for archives and the
    // database, outside the tree that is snapshotted and restored.
    root_ = dir_.path() / "profiles";
    put(root_ / "system/vantrel/machine/m.json", "old-m");
    put(root_ / "system/vantrel/extruder/e.json", "ext");
    put(root_ / "user/process/u.json", "user-p");
    put(root_ / "user/extruder/x.json", "user-x");
  }
  // Has the same operation name, version and vendor fields as the manifest an apply writes before
  // it changes anything.
  requests::SnapshotManifest apply_manifest(std::string version) {
    return {"bundle_apply", std::move(version), std::string("vantrel")};
  }
  db::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(BundleDisk, CommitSwapsUserAndCatalogAndLeavesNoTransientFolders) {
  put(root_ / "user.next/stale.json", "x");  // a leftover of an interrupted commit
  auto files = layout::collect_user_files(root_ / "user");
  ASSERT_TRUE(files);
  // The two are process/u.json and extruder/x.json. Collecting must reach beyond the bundle kinds:
  // the commit swaps the user folder for the list it is given, so a file left out here would be
  // lost.
  ASSERT_EQ(files->size(), 2u);
  files->emplace_back("filament/new.json", "n");
  ASSERT_TRUE(layout::commit_user_pivot(root_, *files, "{\"catalog\":2}"));
  EXPECT_EQ(get(root_ / "settings_schema.json"), "{\"catalog\":2}");
  EXPECT_EQ(get(root_ / "user/extruder/x.json"), "user-x");
  EXPECT_EQ(get(root_ / "user/filament/new.json"), "n");
  // The whole root is scanned because a pivot folder carries a stamp in its name that the test
  // does not know; only the prefix can be matched.
  for (const auto& e : fs::directory_iterator(root_)) {
    auto name = e.path().filename().string();
    EXPECT_TRUE(name.rfind("pivot.", 0) != 0 && name != "user.next" &&
                name != "settings_schema.next.json")
        << name;
  }
}

// A FIFO at a vendor's index would hold the reader for ever and a link to /dev/zero would be read
// without end: each is an error naming the file.
TEST_F(BundleDisk, IndexThatIsNoRegularFileIsAnErrorNamingIt) {
  const fs::path index = root_ / "system/vantrel/index.json";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    std::error_code ec;
    // The second round has to clear the FIFO of the first, since creating a link over an existing
    // name fails. In the first round there is nothing to remove, which is no error.
    fs::remove(index, ec);
    if (fifo) {
      ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", index);
    }
    auto meta = layout::read_bundle_index(root_ / "system/vantrel");
    ASSERT_FALSE(meta);
    // Both rounds expect the same text: the link is judged by what it points to, a device, and the
    // path reported is the index itself and not the link's target.
    EXPECT_EQ(meta.error().text(), "io: " + index.string() + ": not a regular file");
  }
}

TEST_F(BundleDisk, ResettingAVendorKeepsItsExtruderFolder) {
  put(root_ / ".staging/vantrel/2/index.json", "{}");
  put(root_ / ".staging/vantrel/2/machine/n.json", "new-m");
  // Staged next to the index so that the last check means something: the catalog belongs in the
  // profile root, where the pivot commit puts it, and must not be copied into the vendor's folder.
  put(root_ / ".staging/vantrel/2/settings_schema.json", "{}");
  ASSERT_TRUE(layout::reset_vendor_folder(root_ / "system/vantrel"));
  ASSERT_TRUE(layout::install_vendor_files(root_ / ".staging/vantrel/2", root_ / "system/vantrel"));
  EXPECT_FALSE(fs::exists(root_ / "system/vantrel/machine/m.json"));
  EXPECT_EQ(get(root_ / "system/vantrel/machine/n.json"), "new-m");
  // Bundles carry no extruder files, so nothing in the staging folder could bring this one back if
  // the reset removed it.
  EXPECT_EQ(get(root_ / "system/vantrel/extruder/e.json"), "ext");
  EXPECT_FALSE(fs::exists(root_ / "system/vantrel/settings_schema.json"));
}

TEST_F(BundleDisk, FolderNamesFromOutsideAreOnePlainSegment) {
  for (auto ok : {"vantrel", "2026.10", "seed-2026.10", "1.0+build_2"}) {
    EXPECT_TRUE(layout::is_safe_segment(ok)) << ok;
  }
  // The length limit is checked on both sides: 64 characters pass and 65 are refused.
  EXPECT_TRUE(layout::is_safe_segment(std::string(64, 'a')));
  // Besides separators and dot names, a leading dot or dash, a space and a non-ASCII letter are
  // refused. These names become folders that are later removed whole, so an empty one or `..`
  // would aim that removal at a parent folder.
  for (auto bad : {"", "..", ".", "../x", "a/b", ".hidden", "-x", "a b", "a\\b", "é"}) {
    EXPECT_FALSE(layout::is_safe_segment(bad)) << bad;
  }
  EXPECT_FALSE(layout::is_safe_segment(std::string(65, 'a')));
}

TEST_F(BundleDisk, SnapshotRestoresSystemUserAndOptionallyTheCatalog) {
  auto snap = snapshot::create_snapshot(root_, root_ / "snapshots", apply_manifest("2"));
  ASSERT_TRUE(snap) << snap.error().text();
  // The exact bytes are compared: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(get(snap->snapshot_path / "manifest.json"),
            "{\n  \"op\": \"bundle_apply\",\n  \"bundle_version\": \"2\",\n  \"vendor_id\": "
            "\"vantrel\"\n}");

  // Change everything, then restore.
  fs::remove_all(root_ / "system/vantrel/machine");
  put(root_ / "user/process/u.json", "changed");
  put(root_ / "user/process/added.json", "added");
  put(root_ / "settings_schema.json", "new catalog");
  ASSERT_TRUE(snapshot::restore_snapshot(root_, snap->snapshot_path, false));
  EXPECT_EQ(get(root_ / "system/vantrel/machine/m.json"), "old-m");
  EXPECT_EQ(get(root_ / "user/process/u.json"), "user-p");
  // Restoring replaces the folder and does not merge into it: a file added after the snapshot has
  // to go, not just the changed one come back.
  EXPECT_FALSE(fs::exists(root_ / "user/process/added.json"));
  EXPECT_EQ(get(root_ / "settings_schema.json"), "new catalog");  // a rollback keeps it
  // The same snapshot serves twice, so a restore does not use it up. With `true` the catalog goes
  // back to its state at snapshot time, and as none existed then, the present one is removed.
  ASSERT_TRUE(snapshot::restore_snapshot(root_, snap->snapshot_path, true));
  EXPECT_FALSE(fs::exists(root_ / "settings_schema.json"));  // there was none

  auto vendor = snapshot::snapshot_vendor_files(snap->snapshot_path / "system.tar.zst", "vantrel");
  ASSERT_TRUE(vendor);
  // The archive holds the vendor's extruder/e.json too, yet one file is returned: only the bundle
  // kinds are read, with names relative to the vendor folder. An apply takes its list of old
  // presets from here.
  ASSERT_EQ(vendor->size(), 1u);
  EXPECT_EQ((*vendor)[0].first, "machine/m.json");
}

TEST_F(BundleDisk, SnapshotsOfUnchangedFoldersAreIdenticalAndMissingSourcesFail) {
  ASSERT_TRUE(snapshot::write_dir_archive(root_ / "user", dir_.path() / "a.tar.zst"));
  // Moves only the modification time, by five hours. Equal archives afterwards show that file
  // times do not get into the bytes.
  fs::last_write_time(root_ / "user/process/u.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  ASSERT_TRUE(snapshot::write_dir_archive(root_ / "user", dir_.path() / "b.tar.zst"));
  EXPECT_EQ(get(dir_.path() / "a.tar.zst"), get(dir_.path() / "b.tar.zst"));
  fs::remove_all(root_ / "system");
  auto r = snapshot::create_snapshot(root_, root_ / "snapshots", apply_manifest("2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "io: snapshot src missing: " + (root_ / "system").string());
  EXPECT_TRUE(fs::is_empty(root_ / "snapshots"));  // the partial folder is gone
}

// The snapshot an apply or a rollback takes first, on a full volume (a small tmpfs in this test's
// own mount namespace): the error says why, and no partial folder is left.
TEST_F(BundleDisk, ASnapshotOnAFullVolumeNamesTheCause) {
  const fs::path snapshots = root_ / "snapshots";
  // Only the snapshots folder lies on the small volume; `system` and `user` stay readable on the
  // ordinary one, so the failure can come from writing alone.
  support::PrivateTmpfs volume(snapshots, "size=64k,mode=0700");
  // Mounting needs rights that not every machine grants; the test is then skipped with the reason
  // and does not fail.
  if (!volume.refused().empty()) GTEST_SKIP() << volume.refused();
  ASSERT_TRUE(support::fill_volume(snapshots / "filler"));
  auto r = snapshot::create_snapshot(root_, snapshots, apply_manifest("2"));
  ASSERT_FALSE(r);
  // The folder stamp and the temporary suffix vary from run to run, so they are matched by
  // pattern. The fixed parts pin down that it is the system archive, inside a .partial folder,
  // that runs out of space.
  const std::regex full("io: writing " + snapshots.string() +
                        R"(/[^/]+\.partial/system\.tar\.[^/]+\.tmp: No space left on device)");
  EXPECT_TRUE(std::regex_match(r.error().text(), full)) << r.error().text();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(snapshots)) left.push_back(e.path().filename());
  // The filler is the test's own file; anything beside it would be a remnant of the failed
  // snapshot.
  EXPECT_EQ(left, std::vector<std::string>{"filler"});
}

TEST_F(BundleDisk, HostileRestoreArchivesAreRefusedBeforeTheTreeIsTouched) {
  // A tar written by hand: a link and an escaping name.
  fs::path hostile = dir_.path() / "hostile";
  put(hostile / "ok.json", "x");
  fs::create_symlink("/etc", hostile / "link");
  // In the first archive a good member, ok.json, comes before the link, so the refusal has to hold
  // even when the archive starts well. The second needs -P, because tar otherwise strips the
  // leading `../` from member names.
  for (const std::vector<std::string>& tar :
       {std::vector<std::string>{"tar", "--zstd", "-cf", (dir_.path() / "bad.tar.zst").string(),
                                 "-C", hostile.string(), "ok.json", "link"},
        std::vector<std::string>{"tar", "--zstd", "-cf", (dir_.path() / "dots.tar.zst").string(),
                                 "-P", "-C", hostile.string(), "../hostile/ok.json"}}) {
    auto made = platform::run_child({.argv = tar});
    ASSERT_TRUE(made && platform::exited_cleanly(*made));
  }
  put(dir_.path() / "garbage.tar.zst", "not an archive");
  const std::pair<const char*, std::string> refused[] = {
      {"bad.tar.zst", "io: snapshot entry refused: link"},
      {"dots.tar.zst", "io: snapshot entry refused: ../hostile/ok.json"},
      {"garbage.tar.zst", "io: Unknown frame descriptor"},
  };
  for (const auto& [name, text] : refused) {
    auto r = snapshot::restore_dir_archive(dir_.path() / name, root_ / "user");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), text) << name;
    // Checked after each archive, so a refusal that had already emptied or replaced the user
    // folder would show up at the archive that caused it.
    EXPECT_EQ(get(root_ / "user/process/u.json"), "user-p");
  }
}

TEST_F(BundleDisk, ListingFindingAndPurging) {
  fs::path snaps = root_ / "snapshots";
  // The snapshots folder does not exist yet: that counts as an empty list and nothing to purge,
  // not as an error.
  EXPECT_TRUE(snapshot::list_snapshots(root_)->empty());
  EXPECT_EQ(*snapshot::purge_snapshots(root_, 0, 0), 0u);
  auto manifest = [&](const std::string& name, std::string text) {
    put(snaps / name / "manifest.json", text);
  };
  manifest("2020-01-01T00-00-00+00-00",
           R"({"op":"bundle_apply","bundle_version":"2","vendor_id":"vantrel"})");
  manifest("2020-01-02T00-00-00+00-00",
           R"({"op":"bundle_apply","bundle_version":"2","vendor_id":"vantrel"})");
  manifest("2020-01-03T00-00-00+00-00",
           R"({"op":"bundle_apply","bundle_version":"2","vendor_id":"other"})");
  manifest("2020-01-04T00-00-00+00-00.pre_rollback", R"({"op":"bundle_rollback_pre"})");
  manifest("2020-01-05T00-00-00+00-00.partial",
           R"({"op":"bundle_apply","bundle_version":"2","vendor_id":"vantrel"})");
  // A folder with neither a stamp in its name nor a manifest, as someone might make by hand.
  fs::create_directories(snaps / "backup");

  auto listed = *snapshot::list_snapshots(root_);
  // Six folders exist and the .partial one is left out. The order is by name, descending, so
  // `backup` comes before the names that start with a digit.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].snapshot_path.filename(), "backup");
  EXPECT_FALSE(listed[0].manifest);
  EXPECT_EQ(listed[1].snapshot_path.filename(), "2020-01-04T00-00-00+00-00.pre_rollback");
  EXPECT_FALSE(listed[1].manifest->vendor_id);

  // The newest snapshot of this vendor and version, never another vendor's or a partial one.
  auto found = *snapshot::find_snapshot_for_version(snaps, "vantrel", "2");
  // Of the five stamped folders only 01-01 and 01-02 qualify, and the later wins; 01-03 is another
  // vendor's, 01-04 names no vendor and 01-05 is partial.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "2020-01-02T00-00-00+00-00");
  EXPECT_FALSE(*snapshot::find_snapshot_for_version(snaps, "vantrel", "3"));

  EXPECT_TRUE(snapshot::is_listed_snapshot(root_, "2020-01-02T00-00-00+00-00"));
  // `../user` leads to a folder that really exists and the .partial one is there too, so existence
  // alone is not enough to be accepted.
  for (auto bad : {"../user", "a/b", "..", ".", "", "2020-01-05T00-00-00+00-00.partial", "nope"}) {
    EXPECT_FALSE(snapshot::is_listed_snapshot(root_, bad)) << bad;
  }

  EXPECT_EQ(*snapshot::purge_snapshots(root_, 5, 0), 0u);
  // The places are counted over the listing, newest first: `backup` takes one and the pre_rollback
  // the other, which leaves 01-01, 01-02 and 01-03 to go. Were `backup` not counted, 01-03 would
  // stay and the result would be 2.
  EXPECT_EQ(*snapshot::purge_snapshots(root_, 2, 0), 3u);  // keeps backup and the pre_rollback
  EXPECT_TRUE(fs::exists(snaps / "2020-01-04T00-00-00+00-00.pre_rollback"));
  EXPECT_TRUE(fs::exists(snaps / "2020-01-05T00-00-00+00-00.partial"));
  // The largest possible number of days must not wrap round into a recent cut-off, which would
  // remove everything.
  EXPECT_EQ(*snapshot::purge_snapshots(root_, 0, ~0ull), 0u);  // a cut-off before all time
  // With no place kept and a cut-off of now, the pre_rollback goes, but `backup` still stays.
  EXPECT_EQ(*snapshot::purge_snapshots(root_, 0, 0), 1u);
  EXPECT_TRUE(fs::exists(snaps / "backup"));
}

class BundleRecovery : public BundleDisk {
 protected:
  // The base set-up has to be called by hand, as this override replaces it; without it there would
  // be no profile root to recover.
  void SetUp() override {
    BundleDisk::SetUp();
    db_ = db::shared(db::open(dir_.path() / "agent.db", db::Seeders{}));
  }
  std::shared_ptr<db::SharedDb> db_;
};

TEST_F(BundleRecovery, PivotWithoutUserIsPutBackAndOtherPivotsDropped) {
  // The state of a commit stopped between its two moves: the old user folder is already in the
  // pivot and nothing has taken its place.
  fs::path pivot = root_ / "pivot.2026-01-01T00-00-00+00-00";
  fs::create_directories(pivot);
  fs::rename(root_ / "user", pivot / "user-old");
  ASSERT_TRUE(recovery::recover_pivots(root_));
  EXPECT_EQ(get(root_ / "user/process/u.json"), "user-p");
  EXPECT_FALSE(fs::exists(pivot));

  // Here `user` holds its files, so the copy in the pivot is not needed and the whole pivot is
  // dropped.
  put(root_ / "pivot.2026-01-02T00-00-00+00-00/user-new/x", "x");
  ASSERT_TRUE(recovery::recover_pivots(root_));
  EXPECT_FALSE(fs::exists(root_ / "pivot.2026-01-02T00-00-00+00-00"));
  // A profile root that does not exist yet is a success with nothing to recover.
  EXPECT_TRUE(recovery::recover_pivots(dir_.path() / "absent"));
}

// A `user` holding no file beside a pivot with presets is what a start that went on after a
// failed recovery made: the pivot holds the only copy and must win.
TEST_F(BundleRecovery, ABareUserFolderNeverCostsThePivotsPresets) {
  fs::path pivot = root_ / "pivot.2026-01-01T00-00-00+00-00";
  fs::create_directories(pivot);
  fs::rename(root_ / "user", pivot / "user-old");
  // Folders without a single file: a check that only asked whether `user` exists would take the
  // swap as complete and delete the pivot with the last copy.
  for (const char* kind : {"machine", "process", "filament"}) {
    fs::create_directories(root_ / "user" / kind);
  }
  ASSERT_TRUE(recovery::recover_pivots(root_));
  EXPECT_EQ(get(root_ / "user/process/u.json"), "user-p");
  EXPECT_EQ(get(root_ / "user/extruder/x.json"), "user-x");
  EXPECT_FALSE(fs::exists(pivot));

  // Only a new copy in the pivot beside a bare `user`: left for the user to settle.
  fs::path other = root_ / "pivot.2026-01-02T00-00-00+00-00";
  put(other / "user-new/process/n.json", "new-p");
  fs::remove_all(root_ / "user");
  ASSERT_TRUE(recovery::recover_pivots(root_));  // no `user` at all
  EXPECT_EQ(get(other / "user-new/process/n.json"), "new-p");
  fs::create_directories(root_ / "user/process");
  // Run again with a bare `user` in place of none: the outcome must be the same, since in both
  // cases the pivot has the only files.
  ASSERT_TRUE(recovery::recover_pivots(root_));
  EXPECT_EQ(get(other / "user-new/process/n.json"), "new-p");

  // A swap that completed: the new `user` holds files, the old one goes.
  put(root_ / "user/process/n.json", "new-p");
  // Now `user` holds a file, and this settles both pivots at once: the new one with its old copy,
  // and the earlier one that was left alone while `user` was bare.
  put(root_ / "pivot.2026-01-03T00-00-00+00-00/user-old/process/u.json", "user-p");
  ASSERT_TRUE(recovery::recover_pivots(root_));
  EXPECT_FALSE(fs::exists(root_ / "pivot.2026-01-03T00-00-00+00-00"));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(get(root_ / "user/process/n.json"), "new-p");
}

TEST_F(BundleRecovery, InterruptedApplyIsRestoredAndMarkedFailedAndTheLockFreed) {
  put(root_ / "settings_schema.json", "catalog-before");
  namespace store = profile::bundle::store;
  auto id = *store::insert_staged_bundle(
      *db_, {"vantrel", "2", std::string(64, '0'), "u", std::nullopt,
             *record::DateTime::parse_rfc3339("2026-01-01T00:00:00Z"), true});
  // A second bundle that is merely staged, to show that recovery leaves alone a row whose apply
  // never began.
  auto other = *store::insert_staged_bundle(
      *db_, {"zeta", "1", std::string(64, '0'), "u", std::nullopt,
             *record::DateTime::parse_rfc3339("2026-01-01T00:00:00Z"), true});
  // Taken after the catalog was written, so it contains "catalog-before". Its path is not passed
  // to the store: what the row and the snapshot have in common is vendor vantrel and version 2.
  ASSERT_TRUE(snapshot::create_snapshot(root_, root_ / "snapshots", apply_manifest("2")));
  ASSERT_TRUE(store::set_apply_state(*db_, id, BundleApplyState::Committing));

  // The apply had swapped the user folder out and changed the catalog when it stopped.
  fs::path pivot = root_ / "pivot.2026-06-01T00-00-00+00-00";
  fs::create_directories(pivot);
  fs::rename(root_ / "user", pivot / "user-old");
  put(root_ / "settings_schema.json", "catalog-of-bundle");
  fs::remove_all(root_ / "system/vantrel/machine");
  {
    // The inner scope gives the connection back before recovery runs on the same shared database.
    auto conn = db_->lock();
    conn->execute_batch("UPDATE apply_lock SET held_by='bundle.apply_update#x' WHERE id=1");
  }
  // Capturing starts only now, so the lines compared at the end come from the recovery and not
  // from the preparation above.
  db::testing::LogCapture logs;
  recovery::recover_at_start(db_, root_);

  EXPECT_EQ(get(root_ / "user/process/u.json"), "user-p");
  EXPECT_EQ(get(root_ / "system/vantrel/machine/m.json"), "old-m");
  EXPECT_EQ(get(root_ / "settings_schema.json"), "catalog-before");
  EXPECT_FALSE(fs::exists(pivot));
  auto rows = *store::list_installed_bundles(*db_);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.apply_state, row.id == id ? BundleApplyState::Failed : BundleApplyState::Staged);
  }
  (void)other;
  EXPECT_TRUE(profile::bundle::lock::apply_lock_holder(*db_));
  // A crashed apply always leaves its lock: clearing it is part of the quiet settling.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

}  // namespace
