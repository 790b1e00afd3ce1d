/*
 * Runs the preset conversion and the start-up backfills on small folders written to a temporary
 * directory. The fixture builds a version-1 store in use and keeps the machine file's exact bytes,
 * so a test can tell whether the original survived untouched. Interrupted swaps are staged by
 * arranging the folders, marker and stamp as a cut would leave them, then calling recovery
 * directly or through PresetStore::open. The Backfill tests write their own presets and need no
 * database.
 */
#include "profile/migration/migration_v1_v2.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/read_file.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/profile_testing.hpp"
#include "profile/store/init.hpp"
#include "profile/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace profile::testing;
using record::PresetKind;
using record::SettingValue;

// The SQL in SetUp repeats this id as a literal, so the two must change together.
constexpr std::string_view kMachine = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kProcess = "21111111-2222-4333-8444-555555555555";

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = open_db(dir_.path());
    // A version-1 installation in use: no version stamp, an active selection.
    conn_.execute_batch(
        "DELETE FROM schema_meta; INSERT OR REPLACE INTO active_triple (id, machine_preset_id, "
        "activated_at) VALUES (1, '11111111-2222-4333-8444-555555555555', '2025-01-01T00:00:00Z')");
    auto m = preset(kMachine, PresetKind::Machine);
    m.schema_version = 1;
    m.display_name = "My printer";
    m.values["nozzle_diameter"] = 0.4;
    m.values["extruder_count"] = 1;
    // The locked key is one that moves to the extruder, so the split has both a value to carry
    // over and a lock to drop.
    m.locks["nozzle_diameter"] = record::LockLevel::FullyLocked;
    auto p = preset(kProcess, PresetKind::Process);
    p.schema_version = 1;
    ASSERT_TRUE(profile::presets::write_json_atomic(store(), m));
    ASSERT_TRUE(profile::presets::write_json_atomic(store(), p));
    // Kept as raw text: comparing parsed presets would miss a file that was rewritten with the
    // same content.
    v1_machine_ = base::read_file(store() / "user/machine" / (std::string(kMachine) + ".json"));
  }
  fs::path store() const { return dir_.path() / "profiles"; }
  // SetUp does not create this folder. Tests that place a marker make it first, and the refusal
  // test relies on its absence.
  fs::path state() const { return dir_.path() / "state"; }
  fs::path backup() const { return dir_.path() / "presets.v1.bak"; }

  // Declared before the connection, so it is destroyed after it and the database is closed before
  // its folder goes.
  db::testing::TempDir dir_;
  db::Db conn_;
  std::string v1_machine_;
};

TEST_F(MigrationTest, SplitsMachinesKeepsTheBackupAndStamps) {
  fs::create_directories(state());
  // A backup from an earlier migration is kept under a dated name, never deleted.
  fs::create_directories(backup());
  std::ofstream(backup() / "older.json") << "older";
  auto r = profile::migration::migrate(store(), state(), conn_);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(std::holds_alternative<profile::migration::Migrated>(*r));
  EXPECT_EQ(profile::migration::schema_version(conn_), 2);
  // The plain backup name now belongs to the folder just converted, with its files unchanged byte
  // for byte.
  EXPECT_EQ(base::read_file(backup() / "user/machine" / (std::string(kMachine) + ".json")),
            v1_machine_);
  EXPECT_FALSE(fs::exists(dir_.path() / "presets.v2"));
  EXPECT_FALSE(fs::exists(state() / std::string(profile::migration::kSwapMarker)));
  int dated = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // The trailing dot leaves out presets.v1.bak itself, so only renamed backups are counted.
    if (e.path().filename().string().starts_with("presets.v1.bak.")) {
      EXPECT_EQ(base::read_file(e.path() / "older.json"), "older");
      ++dated;
    }
  }
  EXPECT_EQ(dated, 1);

  // The id follows from the machine id, so the test can work out which extruder file to expect.
  auto extruder_id = profile::migration::derived_extruder_id(id(kMachine));
  EXPECT_EQ(extruder_id.version(), 5);
  auto machine = profile::presets::read_preset_file(store() / "user/machine" /
                                                    (std::string(kMachine) + ".json"));
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->schema_version, 2u);
  // The nozzle value has to leave the machine here and turn up in the extruder below, which shows
  // it was moved and not copied.
  EXPECT_FALSE(machine->values.contains("nozzle_diameter"));
  EXPECT_EQ(machine->values.at("extruder_slots"),
            SettingValue(SettingValue::List{extruder_id.to_string()}));
  EXPECT_TRUE(machine->locks.empty());
  auto extruder = profile::presets::read_preset_file(store() / "user/extruder" /
                                                     (extruder_id.to_string() + ".json"));
  ASSERT_TRUE(extruder);
  EXPECT_EQ(extruder->values.at("nozzle_diameter"), SettingValue(0.4));
  EXPECT_EQ(extruder->values.at("role"), SettingValue("auto"));
  EXPECT_EQ(extruder->values.at("extruder_offset"), SettingValue(SettingValue::List{0.0, 0.0}));
  // The display name is built from the machine's own, with the suffix added.
  EXPECT_EQ(extruder->display_name, "My printer \xE2\x80\x94 autogen extruder");
  EXPECT_EQ(extruder->derived_from, id(kMachine));
  auto process = profile::presets::read_preset_file(store() / "user/process" /
                                                    (std::string(kProcess) + ".json"));
  EXPECT_EQ(process->schema_version, 2u);

  // Done once: the next run finds the stamp.
  auto again = profile::migration::migrate(store(), state(), conn_);
  EXPECT_TRUE(std::holds_alternative<profile::migration::NotNeeded>(*again));
}

// A store a newer agent stamped is not converted as a version-1 one, nor opened; nothing changes.
TEST_F(MigrationTest, NewerStoreIsRefusedAndLeftAsItWas) {
  // Version 3 is one above what the agent knows, and the selection is still active, so without the
  // refusal the conversion would run.
  conn_.execute("INSERT OR REPLACE INTO schema_meta (id, version, migrated_at) VALUES (1, 3, 't')");
  const std::string reason =
      "written by a newer agent: store version 3, this agent knows up to version 2";
  auto r = profile::migration::migrate(store(), state(), conn_);
  // A refusal is an outcome, not an error: the result holds a value, and that value is Failed.
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(std::holds_alternative<profile::migration::Failed>(*r));
  EXPECT_EQ(std::get<profile::migration::Failed>(*r).reason, reason);

  // The connection is moved into the store, so nothing after this may use conn_.
  auto opened = profile::store::PresetStore::open(store(), state(), db::shared(std::move(conn_)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "schema migration failed: " + reason);
  EXPECT_EQ(base::read_file(store() / "user/machine" / (std::string(kMachine) + ".json")),
            v1_machine_);
  // No backup and no state folder: the refusal came before anything was moved or a marker written.
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(MigrationTest, SwapCutBetweenTheRenamesKeepsTheOnlyCopy) {
  // The state right after the first rename: no presets folder, the backup, the marker.
  fs::create_directories(state());
  // With this rename the backup is the only place the presets exist, so losing it would lose them.
  fs::rename(store(), backup());
  // The content does not matter, as recovery only asks whether the file exists.
  std::ofstream(state() / std::string(profile::migration::kSwapMarker)) << "x";

  auto store_ptr =
      profile::store::PresetStore::open(store(), state(), db::shared(std::move(conn_)));
  ASSERT_TRUE(store_ptr) << store_ptr.error().text();
  // Opening restored the folder and then converted it, so the version-1 files are back under the
  // backup name.
  EXPECT_EQ(base::read_file(backup() / "user/machine" / (std::string(kMachine) + ".json")),
            v1_machine_);
  auto extruder_id = profile::migration::derived_extruder_id(id(kMachine));
  // The extruder and the stripped machine show that the conversion ran to its end after the
  // recovery.
  EXPECT_TRUE((*store_ptr)->get(extruder_id));
  EXPECT_FALSE((*store_ptr)->get(id(kMachine))->values.contains("nozzle_diameter"));
}

TEST_F(MigrationTest, SwapCutBeforeTheCommitConvertsTheOriginalAgainAndKeepsOlderBackups) {
  fs::create_directories(state());
  // Both renames happened, the stamp did not: the folder holds converted files.
  auto first = profile::migration::migrate(store(), state(), conn_);
  ASSERT_TRUE(first);
  conn_.execute_batch("DELETE FROM schema_meta");
  std::ofstream(state() / std::string(profile::migration::kSwapMarker)) << "x";

  ASSERT_TRUE(profile::migration::recover_interrupted_swap(store(), state(), conn_));
  // Recovery put the original back under the store's name and parked the converted copy as
  // presets.v2.
  EXPECT_EQ(base::read_file(store() / "user/machine" / (std::string(kMachine) + ".json")),
            v1_machine_);
  // Also has to clear that parked folder before it can build a new one. Converting the already
  // split machine instead would have left converted files in the backup.
  auto again = profile::migration::migrate(store(), state(), conn_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(base::read_file(backup() / "user/machine" / (std::string(kMachine) + ".json")),
            v1_machine_);
}

TEST_F(MigrationTest, FreshInstallationOnlyStamps) {
  // With no selection row the count of presets in use is 0, so migrate() takes the branch that
  // only stamps.
  conn_.execute_batch("DELETE FROM active_triple");
  auto r = profile::migration::migrate(store(), state(), conn_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<profile::migration::NotNeeded>(*r));
  EXPECT_EQ(profile::migration::schema_version(conn_), 2);
  // The version-1 files stay exactly as they were although the store is now stamped 2.
  EXPECT_EQ(base::read_file(store() / "user/machine" / (std::string(kMachine) + ".json")),
            v1_machine_);
}

TEST(Backfill, PrinterModelsFromTheChainAndIcons) {
  db::testing::TempDir dir;
  fs::path root = dir.path();
  auto base = preset("31111111-2222-4333-8444-555555555555", PresetKind::Machine,
                     record::PresetSource::System);
  // The spaces and capitals are there to be removed: the model expected below is trimmed and
  // lower-cased.
  base.display_name = "  Qidi X-Max 4 ";
  auto child = preset("41111111-2222-4333-8444-555555555555", PresetKind::Machine);
  child.inherits_id = base.id;
  // Has no parent to take a model from, so its printer_model must stay empty.
  auto orphan = preset("51111111-2222-4333-8444-555555555555", PresetKind::Machine);
  auto proc_base = preset("61111111-2222-4333-8444-555555555555", PresetKind::Process);
  proc_base.compatible_printer_models = std::vector<std::string>{"rx517"};
  auto proc_mid = preset("71111111-2222-4333-8444-555555555555", PresetKind::Process);
  // The list sits two levels above proc, so a lookup that stopped at the direct parent would not
  // find it.
  proc_mid.inherits_id = proc_base.id;
  auto proc = preset("81111111-2222-4333-8444-555555555555", PresetKind::Process);
  proc.inherits_id = proc_mid.id;
  auto fil = preset("91111111-2222-4333-8444-555555555555", PresetKind::Filament);
  fil.values["filament_type"] = " pla ";
  for (const auto* p : {&base, &child, &orphan, &proc_base, &proc_mid, &proc, &fil}) {
    ASSERT_TRUE(profile::presets::write_json_atomic(root, *p));
  }
  auto n = profile::store::init::backfill_printer_compatibility(root);
  ASSERT_TRUE(n);
  // Of the seven presets, proc_base already has its list, orphan has no parent and the filament is
  // not concerned, which leaves four.
  EXPECT_EQ(**n, 4u);  // base, child, proc_mid, proc
  // Reads from disk again, so the checks see what was saved and not the objects built above.
  auto read = [&](const requests::Preset& p) {
    return *profile::presets::read_preset_file(
        *profile::presets::preset_path(root, p.kind, p.source, p.id, p.vendor_id));
  };
  EXPECT_EQ(read(base).printer_model, "qidi x-max 4");
  EXPECT_EQ(read(child).printer_model, "qidi x-max 4");
  EXPECT_EQ(read(orphan).printer_model, std::nullopt);
  EXPECT_EQ(read(proc).compatible_printer_models, std::vector<std::string>{"rx517"});
  // A run with nothing to change gives an empty optional, not a count of 0.
  EXPECT_EQ(*profile::store::init::backfill_printer_compatibility(root), std::nullopt);

  ASSERT_EQ(**profile::store::init::stamp_filament_icons(root), 1u);
  // The type " pla " appears in the icon trimmed and in capitals.
  EXPECT_NE(read(fil).icon_svg->find(">PLA<"), std::string::npos);
  EXPECT_EQ(*profile::store::init::stamp_filament_icons(root), std::nullopt);
}

TEST(Backfill, SystemModelNameLowerCasedBeyondAscii) {
  db::testing::TempDir dir;
  fs::path root = dir.path();
  auto base = preset("31111111-2222-4333-8444-555555555556", PresetKind::Machine,
                     record::PresetSource::System);
  // The Cyrillic capitals take two bytes each in UTF-8, so lower-casing only ASCII letters would
  // leave them as they are and fail the check below.
  base.display_name = " ТЕСТ Printer ";
  ASSERT_TRUE(profile::presets::write_json_atomic(root, base));
  ASSERT_TRUE(profile::store::init::backfill_printer_compatibility(root));
  auto read = *profile::presets::read_preset_file(
      *profile::presets::preset_path(root, base.kind, base.source, base.id, base.vendor_id));
  EXPECT_EQ(read.printer_model, "тест printer");
}

}  // namespace
