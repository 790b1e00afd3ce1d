/*
 * Drives a real PresetStore over temporary folders and compares the three places a change must
 * reach together: the preset in memory, its JSON file and the rows of profile_events.
 * StoreEditTest opens the store for each test, and most checks count the event rows before a
 * change and look at what was added after it. FullDiskTest repeats refused changes on a small
 * volume that a SQLite commit hook fills at the moment of the commit. The last tests reopen the
 * store over the same folder, to see which half-finished changes a start completes and which it
 * drops.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/read_file.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/filament/material_icons.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/profile_testing.hpp"
#include "profile/store/init.hpp"
#include "profile/store/store.hpp"
#include "support/private_tmpfs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace profile::testing;
using profile::ProfileError;
using profile::store::PresetStore;
using profile::store::WriteCaller;
using record::LockLevel;
using record::PresetKind;
using record::PresetSource;
using record::SettingValue;

// The tests use these ids without storing the presets first, so the store has to hold them as soon
// as it opens.
const record::Uuid kSysMachine = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01");
const record::Uuid kSysProcess = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01");
const record::Uuid kSysFilament = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01");
const record::Uuid kSysExtruder = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e01");

// One row of profile_events, in the column order of the query in events(). Values are kept as JSON
// text: the number 3 reads "3" and the text n reads "\"n\"", quotes included.
struct EventRow {
  std::string op, actor;
  std::optional<std::string> preset_id, key, prev_value, new_value, reason;
  bool pii_flag = false;
  std::optional<std::string> client;
};

class StoreEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = PresetStore::open(presets(), dir_.path() / "state", db::shared(open_db(dir_.path())));
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  fs::path presets() const { return dir_.path() / "profiles"; }
  // A restart of the store over the same folder.
  void reopen_store() {
    // The old store is let go first, so that the new one does not open the folder and the database
    // beside it.
    store_.reset();
    auto s = PresetStore::open(presets(), dir_.path() / "state", db::shared(open_db(dir_.path())));
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  // The path depends on kind, source and vendor, which are read from the store, so the preset must
  // be known to it; a deleted one still is.
  fs::path file_of(const record::Uuid& pid) {
    auto p = store_->get(pid);
    return *profile::presets::preset_path(presets(), p->kind, p->source, p->id, p->vendor_id);
  }
  // Rows come in the order of their ids, which the tests take as the order of the changes: back()
  // is the newest. It locks the connection itself.
  std::vector<EventRow> events() {
    auto conn = store_->connection()->lock();
    return conn
        ->prepare(
            "SELECT op, actor, preset_id, key, prev_value, new_value, reason, pii_flag, "
            "client FROM profile_events ORDER BY id")
        .query_map([](const db::Row& r) {
          return EventRow{r.text(0),     r.text(1),     r.opt_text(2), r.opt_text(3), r.opt_text(4),
                          r.opt_text(5), r.opt_text(6), r.i64(7) != 0, r.opt_text(8)};
        });
  }
  // A user preset stored as given (locks and parent included).
  record::Uuid put(requests::Preset p) {
    // Saving logs an event of its own, so tests that count rows take their count after this call.
    EXPECT_TRUE(store_->save_preset(p));
    return p.id;
  }

  db::testing::TempDir dir_;
  db::testing::LogCapture logs_;
  std::shared_ptr<PresetStore> store_;
};

TEST_F(StoreEditTest, SetValueWritesFileVersionAndOneEvent) {
  auto child = store_->create_preset(kSysProcess, PresetKind::Process, "mine");
  ASSERT_TRUE(child) << child.error().text();
  // Counted after the creation, which has logged an event already.
  const auto before = events().size();
  auto event_id = store_->set_value(*child, "wall_loops", SettingValue(3), WriteCaller::User, {});
  ASSERT_TRUE(event_id) << event_id.error().text();

  auto p = store_->get(*child);
  // A new preset has version 1, and one write makes it 2.
  EXPECT_EQ(p->version, 2u);
  auto on_disk = profile::presets::read_preset_file(file_of(*child));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->values.at("wall_loops"), SettingValue(3));
  EXPECT_EQ(on_disk->version, 2u);
  auto rows = events();
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(rows.back().op, "set_value");
  EXPECT_EQ(rows.back().actor, "user");
  EXPECT_EQ(rows.back().key, "wall_loops");
  EXPECT_EQ(rows.back().prev_value, std::nullopt);
  EXPECT_EQ(rows.back().new_value, "3");

  // An MCP caller is recorded as the assistant; the previous own value is carried.
  profile::EditClient mcp{core::ClientKind::Mcp};
  // The caller is still User; the MCP client alone turns it into the assistant. No lock stops an
  // assistant on wall_loops here, so the write goes through.
  ASSERT_TRUE(
      store_->set_value(*child, "wall_loops", SettingValue(4), WriteCaller::User, {}, &mcp));
  rows = events();
  EXPECT_EQ(rows.back().actor, "ai");
  EXPECT_EQ(rows.back().client, "mcp");
  EXPECT_EQ(rows.back().prev_value, "3");
  EXPECT_EQ(store_->get(*child)->version, 3u);
}

// Each case is stopped by a different check of the store, and one comparison at the end proves
// that none of them left a trace in the file, the events or the version.
TEST_F(StoreEditTest, RefusedWritesChangeNothing) {
  auto base = requests::Preset(preset("31111111-2222-4333-8444-555555555555", PresetKind::Process));
  base.inherits_id = kSysProcess;
  base.locks["wall_loops"] = LockLevel::FullyLocked;
  // An own value, so that the last case can expect "inherited" and be wrong. The preset sets no
  // lock on this key itself; the UserLocked level in the assistant's case comes from its effective
  // lock.
  base.values["layer_height"] = SettingValue(0.2);
  const auto pid = put(base);
  profile::EditClient mcp{core::ClientKind::Mcp};
  using profile::settings::Inherited;

  struct Case {
    std::string name;
    record::Uuid target;
    std::string key;
    SettingValue value;
    const profile::EditClient* origin;
    std::optional<profile::settings::ExpectedValue> expected;
    std::string text;
    // Zero means that the code is not compared for this case.
    int code;
  };
  // A case has to pass the checks that come before the one it aims at. The stale expectation, for
  // example, is sent without a client, because a person may write a UserLocked key and so gets as
  // far as the comparison with 0.2.
  const std::vector<Case> cases = {
      {"unknown key",
       pid,
       "no_such_key",
       SettingValue(1),
       nullptr,
       {},
       "invalid setting key: no_such_key",
       -32002},
      {"physical only",
       pid,
       "nozzle_diameter_real",
       SettingValue(0.4),
       nullptr,
       {},
       "setting 'nozzle_diameter_real' is physical_only and cannot be set via user RPC",
       -32018},
      {"fully locked",
       pid,
       "wall_loops",
       SettingValue(2),
       nullptr,
       {},
       "setting 'wall_loops' is locked at level FullyLocked: key is locked and cannot be written "
       "by caller",
       -32017},
      {"user locked for an assistant",
       pid,
       "layer_height",
       SettingValue(0.3),
       &mcp,
       {},
       "setting 'layer_height' is locked at level UserLocked: key is locked and cannot be "
       "written by caller",
       -32017},
      {"system preset",
       kSysProcess,
       "top_shell_layers",
       SettingValue(3),
       nullptr,
       {},
       "invalid scope for operation: cannot update system preset " + kSysProcess.to_string(),
       0},
      {"stale expectation", pid, "layer_height", SettingValue(0.3), nullptr, Inherited{},
       "value of layer_height changed: expected inherited, found 0.2", -32041},
  };
  // Taken after the preset is stored and before the first case; equal bytes and an equal count at
  // the end mean that no case wrote anything.
  const auto file = base::read_file(file_of(pid));
  const auto rows = events().size();
  for (const auto& c : cases) {
    auto r = store_->set_value(c.target, c.key, c.value, WriteCaller::User,
                               {.reason = std::nullopt, .expected = c.expected}, c.origin);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(r.error().rpc_code(), c.code) << c.name;
    }
  }
  EXPECT_EQ(base::read_file(file_of(pid)), file);
  EXPECT_EQ(events().size(), rows);
  // Still the version the preset was stored with: a refused write does not count.
  EXPECT_EQ(store_->get(pid)->version, 1u);

  // The lock table by caller, on the same FullyLocked key and a UserLocked one.
  using profile::store::lock_allows;
  EXPECT_TRUE(lock_allows(LockLevel::FullyLocked, WriteCaller::System));
  EXPECT_FALSE(lock_allows(LockLevel::FullyLocked, WriteCaller::Calibration));
  EXPECT_TRUE(lock_allows(LockLevel::CalibrationOnly, WriteCaller::Calibration));
  EXPECT_FALSE(lock_allows(LockLevel::CalibrationOnly, WriteCaller::User));
  EXPECT_TRUE(lock_allows(LockLevel::UserLocked, WriteCaller::User));
  EXPECT_FALSE(lock_allows(LockLevel::UserLocked, WriteCaller::Assistant));
}

// Several keys in one change: each is checked as a write of its own, against what the writes
// before it made, and the first refusal ends the change with the writes before it stored.
TEST_F(StoreEditTest, SetValuesStoresTheWritesBeforeTheFirstRefusal) {
  using profile::store::ValueWrite;
  auto child = store_->create_preset(kSysProcess, PresetKind::Process, "mine");
  ASSERT_TRUE(child);
  const auto rows = events().size();
  // Two writes to one key, one to another, a key the catalog does not know, and a last one that
  // must not be tried.
  const ValueWrite writes[] = {{"wall_loops", SettingValue(3)},
                               {"wall_loops", SettingValue(4)},
                               {"layer_height", SettingValue(0.1)},
                               {"no_such_key", SettingValue(1)},
                               {"top_shell_layers", SettingValue(5)}};
  auto r = store_->set_values(*child, writes, WriteCaller::User);
  // The call succeeds although one write was refused; the refusal is in `refused`, next to the
  // three stored events.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->event_ids.size(), 3u);
  ASSERT_TRUE(r->refused);
  EXPECT_EQ(r->refused->text(), "invalid setting key: no_such_key");
  auto log = events();
  ASSERT_EQ(log.size(), rows + 3);
  // The first write finds no own value. The second finds the 3 that the first one made, although
  // neither was in the file when it was checked.
  EXPECT_EQ(log[rows].prev_value, std::nullopt);
  EXPECT_EQ(log[rows + 1].prev_value, "3");
  EXPECT_EQ(log[rows + 1].new_value, "4");
  EXPECT_EQ(log[rows + 2].key, "layer_height");
  auto on_disk = profile::presets::read_preset_file(file_of(*child));
  ASSERT_TRUE(on_disk);
  // Version 1 plus three stored writes, even though the file was written for the batch as a whole.
  EXPECT_EQ(on_disk->version, 4u);
  EXPECT_EQ(on_disk->values.at("wall_loops"), SettingValue(4));
  EXPECT_EQ(on_disk->values.at("layer_height"), SettingValue(0.1));
  EXPECT_FALSE(on_disk->values.contains("top_shell_layers"));
  EXPECT_EQ(store_->get(*child)->version, 4u);

  // Refused at its first write: nothing is written.
  const auto file = base::read_file(file_of(*child));
  // The physical-only key comes first, so the valid write to wall_loops behind it is not reached,
  // and the file must keep its bytes.
  const ValueWrite first_refused[] = {{"nozzle_diameter_real", SettingValue(0.4)},
                                      {"wall_loops", SettingValue(9)}};
  r = store_->set_values(*child, first_refused, WriteCaller::User);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->event_ids.empty());
  ASSERT_TRUE(r->refused);
  EXPECT_EQ(r->refused->text(),
            "setting 'nozzle_diameter_real' is physical_only and cannot be set via user RPC");
  EXPECT_EQ(base::read_file(file_of(*child)), file);
  EXPECT_EQ(events().size(), rows + 3);
}

TEST_F(StoreEditTest, FailedFileWriteLeavesMapFileAndChainAsTheyWere) {
  auto child = store_->create_preset(kSysProcess, PresetKind::Process, "mine");
  ASSERT_TRUE(child);
  const auto rows = events().size();
  const auto path = file_of(*child);
  // A folder in the file's place: the rename onto it fails.
  fs::remove(path);
  // The folder has something in it, so it cannot be replaced by a file. It stands there before the
  // change begins, so the change is refused; a later test puts it there during the commit, with
  // the opposite outcome.
  fs::create_directories(path / "in-the-way");
  auto r = store_->set_value(*child, "wall_loops", SettingValue(3), WriteCaller::User, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProfileError::Kind::Io);
  // Neither the map nor the event log may run ahead of the file.
  EXPECT_FALSE(store_->get(*child)->values.contains("wall_loops"));
  EXPECT_EQ(events().size(), rows);
}

TEST_F(StoreEditTest, UnsetRenameAndLink) {
  auto child = store_->create_preset(kSysFilament, PresetKind::Filament, "mine");
  ASSERT_TRUE(child);
  const auto rows = events().size();
  // Nothing own: nothing written.
  auto none = store_->unset_value(*child, "filament_type", WriteCaller::User, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(events().size(), rows);

  ASSERT_TRUE(
      store_->set_value(*child, "filament_notes", SettingValue("n"), WriteCaller::User, {}));
  auto removed = store_->unset_value(*child, "filament_notes", WriteCaller::User,
                                     {.reason = "clean", .expected = std::nullopt});
  ASSERT_TRUE(removed && removed->has_value());
  auto last = events().back();
  EXPECT_EQ(last.op, "unset_value");
  // The removed text in its JSON form, with quotes; the new value is absent, not an empty text.
  EXPECT_EQ(last.prev_value, "\"n\"");
  EXPECT_EQ(last.new_value, std::nullopt);
  EXPECT_EQ(last.reason, "clean");
  // The flag comes from the catalog's definition of filament_notes, which unset_value looks up
  // before the change.
  EXPECT_TRUE(last.pii_flag);

  // An empty name is a valid one: it is stored and logged like any other.
  ASSERT_TRUE(store_->rename_preset(*child, ""));
  EXPECT_EQ(store_->get(*child)->display_name, "");
  EXPECT_EQ(events().back().op, "rename");
  EXPECT_EQ(store_->rename_preset(kSysFilament, "x").error().text(),
            "invalid scope for operation: cannot rename system preset " + kSysFilament.to_string());

  ASSERT_TRUE(store_->link_filament_catalog(*child, std::string("pla-basic")));
  EXPECT_EQ(store_->get(*child)->filament_catalog_key, "pla-basic");
  EXPECT_EQ(events().back().key, "filament_catalog_key");
  EXPECT_EQ(events().back().reason, "pla-basic");
  // A system preset of the wrong kind is refused for its kind, which is checked first.
  EXPECT_EQ(store_->link_filament_catalog(kSysProcess, std::nullopt).error().text(),
            "invalid scope for operation: preset " + kSysProcess.to_string() +
                " is not a filament preset");
  // Version 1, then one step each for the set, the unset, the rename and the link. The first unset
  // removed nothing, and the two refusals concerned shipped presets, so they add none.
  EXPECT_EQ(store_->get(*child)->version, 5u);
}

// Two heirs of one parent, one of them with its own type. Changing the parent's type must reach
// the first heir, in memory and on disk, and pass the second by.
TEST_F(StoreEditTest, FilamentTypeRedrawsStandardIconsOfHeirsThatInheritIt) {
  auto parent = store_->create_preset(kSysFilament, PresetKind::Filament, "parent");
  ASSERT_TRUE(parent);
  auto inheriting = store_->create_preset(*parent, PresetKind::Filament, "inheriting");
  auto own_type = store_->create_preset(*parent, PresetKind::Filament, "own type");
  ASSERT_TRUE(inheriting && own_type);
  // Set to PLA, so that the second heir has a type of its own and the change of the parent stops
  // there.
  ASSERT_TRUE(
      store_->set_value(*own_type, "filament_type", SettingValue("PLA"), WriteCaller::User, {}));
  // Taken from the heir without a type of its own while the inherited type still applies; it is
  // the icon the other heir must still show at the end.
  const auto pla_icon = store_->get(*inheriting)->icon_svg;
  ASSERT_TRUE(pla_icon);

  ASSERT_TRUE(
      store_->set_value(*parent, "filament_type", SettingValue("PETG"), WriteCaller::User, {}));
  EXPECT_NE(store_->get(*parent)->icon_svg, pla_icon);
  // Compared with the parent's new icon, not with a fixed drawing, so the test does not depend on
  // what the icons look like.
  EXPECT_EQ(store_->get(*inheriting)->icon_svg, store_->get(*parent)->icon_svg);
  EXPECT_EQ(profile::presets::read_preset_file(file_of(*inheriting))->icon_svg,
            store_->get(*parent)->icon_svg);
  EXPECT_EQ(store_->get(*own_type)->icon_svg, pla_icon);
}

TEST_F(StoreEditTest, ActivateWritesTheSelectionAndOneEvent) {
  ASSERT_TRUE(store_->activate_preset(PresetKind::Machine, kSysMachine));
  // Filament and extruder share head 0. Activating the second must keep the first, which is why
  // the slot is checked below for both ids.
  ASSERT_TRUE(store_->activate_preset(PresetKind::Filament, kSysFilament));
  ASSERT_TRUE(store_->activate_preset(PresetKind::Extruder, kSysExtruder));
  {
    // The block lets go of the connection before events() locks it again.
    auto conn = store_->connection()->lock();
    auto set = profile::active_set::load(conn.get());
    ASSERT_TRUE(set);
    EXPECT_EQ(set->machine_preset_id, kSysMachine);
    ASSERT_NE(set->slot(0), nullptr);
    EXPECT_EQ(set->slot(0)->filament_preset_id, kSysFilament);
    EXPECT_EQ(set->slot(0)->extruder_preset_id, kSysExtruder);
    auto triple = profile::store::active_triple::load(conn.get());
    // The triple is checked for the machine and the filament only, because an extruder is recorded
    // in the slot alone.
    EXPECT_EQ(triple->machine, kSysMachine);
    EXPECT_EQ(triple->filament, kSysFilament);
  }
  auto last = events().back();
  EXPECT_EQ(last.op, "activate");
  // The kind of the last activation, which the event carries as its reason.
  EXPECT_EQ(last.reason, "Extruder");

  EXPECT_EQ(store_->activate_preset(PresetKind::Process, kSysMachine).error().text(),
            "invalid scope for operation: kind mismatch: requested Process, preset is Machine");
  // No id clears the selection. The event is still logged, with its preset id empty.
  ASSERT_TRUE(store_->activate_preset(PresetKind::Machine, std::nullopt));
  EXPECT_EQ(events().back().preset_id, std::nullopt);
  auto conn = store_->connection()->lock();
  EXPECT_EQ(profile::active_set::load(conn.get())->machine_preset_id, std::nullopt);
}

TEST_F(StoreEditTest, CreateDeriveAndClone) {
  auto locked =
      requests::Preset(preset("41111111-2222-4333-8444-555555555555", PresetKind::Process));
  locked.inherits_id = kSysProcess;
  locked.derived_from = kSysProcess;
  locked.locks["a"] = LockLevel::FullyLocked;
  locked.values["wall_loops"] = SettingValue(5);
  // A version other than 1, so that the clone's version further down shows whether it was copied
  // or started anew.
  locked.version = 7;
  const auto pid = put(locked);

  auto child = store_->create_preset(kSysProcess, PresetKind::Process, "c");
  ASSERT_TRUE(child);
  EXPECT_EQ(store_->get(*child)->inherits_id, kSysProcess);
  EXPECT_EQ(store_->get(*child)->derived_from, kSysProcess);
  EXPECT_EQ(events().back().op, "create");
  // A child of a child inherits from its direct parent, while derived_from still names the shipped
  // preset at the root.
  auto grandchild = store_->create_preset(*child, PresetKind::Process, "g");
  EXPECT_EQ(store_->get(*grandchild)->inherits_id, *child);
  EXPECT_EQ(store_->get(*grandchild)->derived_from, kSysProcess);

  // A created child takes the parent's locks but none of its values, which it inherits instead; a
  // derived one starts without the locks.
  auto kept = store_->create_preset(pid, PresetKind::Process, "k");
  EXPECT_EQ(store_->get(*kept)->locks.at("a"), LockLevel::FullyLocked);
  EXPECT_TRUE(store_->get(*kept)->values.empty());
  auto derived = store_->derive_preset(pid, PresetKind::Process, "d");
  EXPECT_TRUE(store_->get(*derived)->locks.empty());

  // A clone stands beside its source, not below it: it copies the own values, has the same parent
  // and starts at version 1, although the source is at 7.
  auto clone = store_->clone_user_preset(pid, "clone");
  ASSERT_TRUE(clone);
  auto cp = *store_->get(*clone);
  EXPECT_EQ(cp.values.at("wall_loops"), SettingValue(5));
  EXPECT_EQ(cp.inherits_id, kSysProcess);
  EXPECT_EQ(cp.version, 1u);
  EXPECT_EQ(events().back().op, "clone");
  EXPECT_TRUE(fs::exists(file_of(*clone)));

  EXPECT_EQ(store_->create_preset(kSysProcess, PresetKind::Filament, "x").error().text(),
            "invalid scope for operation: parent kind Process != requested Filament");
  EXPECT_EQ(store_->clone_user_preset(kSysProcess, "x").error().text(),
            "invalid scope for operation: clone_user_preset: source must be a user preset");
}

// Deleting a preset that has an heir is refused at first and then allowed with detaching, which
// must leave the heir with the settings it had through the deleted parent.
TEST_F(StoreEditTest, DeleteDetachesHeirsOntoTheParent) {
  auto p = requests::Preset(preset("51111111-2222-4333-8444-555555555555", PresetKind::Process));
  p.inherits_id = kSysProcess;
  p.values = {{"wall_loops", SettingValue(2)}, {"top_shell_layers", SettingValue(3)}};
  p.locks = {{"top_shell_layers", LockLevel::FullyLocked}};
  auto c = requests::Preset(preset("61111111-2222-4333-8444-555555555555", PresetKind::Process));
  c.display_name = "C";
  c.inherits_id = p.id;
  // The heir overrides wall_loops and inherits top_shell_layers, so after detaching the first must
  // stay 1 and the second must be copied down as 3.
  c.values = {{"wall_loops", SettingValue(1)}};
  // Weaker than the parent's lock on the same key. The stricter FullyLocked has to be on the heir
  // afterwards, or detaching would loosen the key.
  c.locks = {{"top_shell_layers", LockLevel::UserLocked}};
  put(p);
  put(c);

  const auto rows = events().size();
  const auto file = base::read_file(file_of(p.id));
  // With false, an heir stops the deletion, and the error names it by its display name.
  auto refused = store_->delete_preset(p.id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "preset " + p.id.to_string() +
                " has live heirs and cannot be deleted without detaching them: [\"C\"]");
  EXPECT_EQ(refused.error().rpc_code(), -32036);
  EXPECT_EQ(events().size(), rows);
  EXPECT_EQ(base::read_file(file_of(p.id)), file);

  auto detached = store_->delete_preset(p.id, true);
  ASSERT_TRUE(detached) << detached.error().text();
  // The result lists the heirs that were detached.
  EXPECT_EQ(*detached, std::vector<record::Uuid>{c.id});
  auto after = profile::presets::read_preset_file(file_of(c.id));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->values.at("wall_loops"), SettingValue(1));
  EXPECT_EQ(after->values.at("top_shell_layers"), SettingValue(3));
  EXPECT_EQ(after->locks.at("top_shell_layers"), LockLevel::FullyLocked);
  EXPECT_EQ(after->inherits_id, kSysProcess);
  // One step up, although two of the events logged below concern this heir.
  EXPECT_EQ(after->version, 2u);
  EXPECT_EQ(*store_->get(c.id), *after);

  auto log = events();
  // One event for the value copied down, one for the new parent and one for the deletion, in that
  // order.
  ASSERT_EQ(log.size(), rows + 3);
  EXPECT_EQ(log[rows].key, "top_shell_layers");
  EXPECT_EQ(log[rows].new_value, "3");
  EXPECT_EQ(log[rows].reason, "detached from deleted parent " + p.id.to_string());
  EXPECT_EQ(log[rows + 1].key, "inherits_id");
  EXPECT_EQ(log[rows + 1].prev_value, "\"" + p.id.to_string() + "\"");
  EXPECT_EQ(log[rows + 1].new_value, "\"" + kSysProcess.to_string() + "\"");
  EXPECT_EQ(log[rows + 2].op, "delete");
  // The record and its file stay after a deletion; only deleted_at marks them.
  EXPECT_TRUE(store_->get(p.id)->deleted_at);
  EXPECT_TRUE(profile::presets::read_preset_file(file_of(p.id))->deleted_at);
}

TEST_F(StoreEditTest, DeleteRefusesActiveAndSystemPresets) {
  auto child = store_->create_preset(kSysProcess, PresetKind::Process, "mine");
  // An active preset cannot be deleted, so it is selected first; the error is told apart by its
  // kind.
  ASSERT_TRUE(store_->activate_preset(PresetKind::Process, *child));
  EXPECT_EQ(store_->delete_preset(*child, false).error().kind(), ProfileError::Kind::PresetActive);
  EXPECT_EQ(store_->delete_preset(kSysMachine, false).error().text(),
            "invalid scope for operation: cannot delete system preset " + kSysMachine.to_string());
}

}  // namespace

namespace {

TEST_F(StoreEditTest, FilamentImportLeavesOutKeysTheBaseLocks) {
  auto base =
      requests::Preset(preset("71111111-2222-4333-8444-555555555555", PresetKind::Filament));
  base.inherits_id = kSysFilament;
  base.derived_from = kSysFilament;
  // Two levels side by side: a FullyLocked key is left out of the import, a UserLocked one is
  // imported, here even through an MCP client.
  base.locks = {{"filament_notes", LockLevel::FullyLocked},
                {"filament_vendor", LockLevel::UserLocked}};
  put(base);
  using profile::store::ImportEntry;
  profile::store::FilamentImportRequest request{
      .display_name = "imported",
      .entries = {ImportEntry{"filament_notes", "notes", "ini", SettingValue("x")},
                  ImportEntry{"filament_vendor", "vendor", "ini", SettingValue("v")},
                  ImportEntry{"filament_type", "type", "ini", SettingValue(" PETG ")},
                  ImportEntry{"filament_vendor", "vendor", "ini", SettingValue("w")}},
      .base = base.id,
      .op = profile::presets::ProfileEventOp::ImportPrusa};
  profile::EditClient mcp{core::ClientKind::Mcp};
  auto r = store_->import_filament_file(request, &mcp);
  ASSERT_TRUE(r) << r.error().text();
  // Four entries give two imported settings: the notes are left out for the base's lock, and the
  // vendor appears twice but counts once, with the later "w" kept.
  EXPECT_EQ(r->imported, 2u);
  ASSERT_EQ(r->notes.size(), 1u);
  EXPECT_EQ(r->notes[0].message, "filament_notes is locked by the base preset (FullyLocked)");
  auto p = *store_->get(r->id);
  EXPECT_EQ(p.values.at("filament_vendor"), SettingValue("w"));
  EXPECT_EQ(p.inherits_id, base.id);
  // The import inherits from its base, but derived_from is taken from the base's own origin.
  EXPECT_EQ(p.derived_from, kSysFilament);
  // The file's type is " PETG " with spaces around it; the icon is still the one for PETG.
  EXPECT_EQ(p.icon_svg, std::string(profile::filament::material_icon_svg("PETG")));
  EXPECT_EQ(events().back().op, "import_prusa");
  EXPECT_EQ(events().back().actor, "ai");

  const auto rows = events().size();
  // With its only entry locked by the base, the import has nothing to store and fails as a whole.
  request.entries = {ImportEntry{"filament_notes", "notes", "ini", SettingValue("x")}};
  EXPECT_EQ(store_->import_filament_file(request).error().text(),
            "cannot import profile: every setting in the file is locked by the base preset");
  request.base = kSysProcess;
  EXPECT_EQ(store_->import_filament_file(request).error().text(),
            "invalid scope for operation: import base " + kSysProcess.to_string() +
                " is a Process preset, not a filament");
  // Neither failed import has logged an event.
  EXPECT_EQ(events().size(), rows);
}

}  // namespace

// ---- A full disk ----

namespace {

// A small tmpfs over a folder of the test, so that the disk can be filled to the brim without
// touching the machine's. The commit hook fills it between the file write and the commit, where
// the agent found it full: the commit then fails for space as it did there.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_.emplace(root(), "size=32m,mode=0700");
    // Where the volume cannot be mounted, the tests are skipped, not failed.
    if (!volume_->refused().empty()) GTEST_SKIP() << volume_->refused();
    reopen();
  }
  void TearDown() override {
    // The store goes before the volume, because its database and files lie on it.
    store_.reset();
    volume_.reset();
  }
  fs::path root() const { return dir_.path() / "volume"; }
  fs::path presets() const { return root() / "profiles"; }
  // A restart of the store over the same folder.
  void reopen() {
    store_.reset();
    // The database is on the small volume too. If it were elsewhere, filling the volume would not
    // make the commit fail.
    auto s = PresetStore::open(presets(), root() / "state", db::shared(open_db(root())));
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  // Static because SQLite takes a plain function pointer; the fixture comes in through the hook's
  // argument. Returning 0 lets the commit go on and run out of space by itself, whereas any other
  // value would turn it into a rollback.
  static int fill_on_commit(void* self) {
    static_cast<FullDiskTest*>(self)->fill();
    return 0;
  }
  void fill() {
    int fd = ::open((root() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'x');
    // Large pieces first for speed, until a write fails. The loop after it takes what is left byte
    // by byte, so that no small gap remains for the commit.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }
  // Runs `change` with the disk filled just before its commit; gives the space back afterwards.
  template <class F>
  auto on_full_disk(F change) {
    // A log that still has room of its own would take the commit's pages without the volume:
    // given back first, as a start leaves it, the commit needs space the volume has not got.
    EXPECT_TRUE(store_->connection()->lock()->truncate_log());
    // The lock is held for this statement only, because `change` has to take the connection
    // itself.
    sqlite3* raw = store_->connection()->lock()->raw();
    sqlite3_commit_hook(raw, &FullDiskTest::fill_on_commit, this);
    auto result = change();
    // The hook is removed before anything else commits, and the filler afterwards, so that the
    // reopened store finds room again.
    sqlite3_commit_hook(raw, nullptr, nullptr);
    fs::remove(root() / "filler");
    return result;
  }
  std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      out.push_back(e.path().filename().string());
    // A directory is listed in no particular order, and the lists are compared as wholes.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string last_event_op() {
    auto conn = store_->connection()->lock();
    return conn->prepare("SELECT op FROM profile_events ORDER BY id DESC LIMIT 1")
        .query_row([](const db::Row& r) { return r.text(0); });
  }

  db::testing::TempDir dir_;
  std::optional<support::PrivateTmpfs> volume_;
  std::shared_ptr<PresetStore> store_;
};

TEST_F(FullDiskTest, ARefusedChangeLeavesTheFileAsItWasAfterARestart) {
  struct Case {
    const char* name;
    // Returns true only if the change was stored; the test expects false from each case.
    std::function<bool(PresetStore&, const record::Uuid&)> change;
  };
  const std::vector<Case> cases = {
      {"set_value",
       [](PresetStore& s, const record::Uuid& id) {
         return s.set_value(id, "wall_loops", SettingValue(7), WriteCaller::User, {}).has_value();
       }},
      {"unset_value",
       [](PresetStore& s, const record::Uuid& id) {
         return s.unset_value(id, "wall_loops", WriteCaller::User, {}).has_value();
       }},
      {"rename", [](PresetStore& s,
                    const record::Uuid& id) { return s.rename_preset(id, "refused").has_value(); }},
      {"set_values",
       [](PresetStore& s, const record::Uuid& id) {
         const profile::store::ValueWrite writes[] = {{"wall_loops", SettingValue(7)},
                                                      {"top_shell_layers", SettingValue(5)}};
         auto r = s.set_values(id, writes, WriteCaller::User);
         // set_values also succeeds when a write was refused, so both have to be looked at to know
         // that everything was stored.
         return r && !r->refused;
       }},
      {"delete", [](PresetStore& s,
                    const record::Uuid& id) { return s.delete_preset(id, false).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh preset, so nothing an earlier case did can hide in the comparison.
    auto id = store_->create_preset(kSysProcess, PresetKind::Process, "mine");
    ASSERT_TRUE(id);
    ASSERT_TRUE(store_->set_value(*id, "wall_loops", SettingValue(3), WriteCaller::User, {}));
    const auto path =
        *profile::presets::preset_path(presets(), PresetKind::Process, PresetSource::User, *id, "");
    const std::string before = base::read_regular_file(path, 1 << 20);
    // The names in the folder are compared as well, which catches a staged file left behind beside
    // an unchanged preset.
    const auto folder = files_in(path.parent_path());

    EXPECT_FALSE(on_full_disk([&] { return c.change(*store_, *id); }));
    // Memory is checked before the restart, since the reopened store reads the preset anew from
    // disk.
    EXPECT_EQ(store_->get(*id)->values.at("wall_loops"), SettingValue(3));

    reopen();
    EXPECT_EQ(base::read_regular_file(path, 1 << 20), before);
    EXPECT_EQ(files_in(path.parent_path()), folder);
    auto after = store_->get(*id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->values.at("wall_loops"), SettingValue(3));
    EXPECT_EQ(after->display_name, "mine");
    // The newest event is still the one that set wall_loops to 3: the refused change left no row.
    EXPECT_EQ(last_event_op(), "set_value");
  }
}

}  // namespace

namespace {

// A stop between a change's commit and its file's rename leaves the staged file: the next start
// puts a committed one in place (unless a later change got there first) and drops the others.
TEST_F(StoreEditTest, AStartCompletesCommittedChangesAndDropsUncommittedOnes) {
  auto id = store_->create_preset(kSysProcess, PresetKind::Process, "mine");
  ASSERT_TRUE(id);
  const auto path = file_of(*id);
  // The id of the newest event, which the log holds and which therefore stands for a committed
  // change.
  const auto last_id = [&] {
    auto conn = store_->connection()->lock();
    return conn->prepare("SELECT id FROM profile_events ORDER BY id DESC LIMIT 1")
        .query_row([](const db::Row& r) { return r.text(0); });
  };
  // Plays the part of a stop before the rename: it writes the changed preset beside the real file,
  // under a name made of the preset's id and the event's id, and leaves the real file alone.
  const auto stage = [&](const std::string& event, int wall_loops, std::uint32_t version) {
    auto p = *store_->get(*id);
    p.values.insert_or_assign("wall_loops", SettingValue(wall_loops));
    p.version = version;
    auto staged = path.parent_path() / (id->to_string() + "." + event + ".json.tmp");
    // The stream is a temporary, so the file is written out and closed by the end of this
    // statement, before the store is reopened.
    std::ofstream(staged) << *record::write_text(p, true);
    return staged;
  };
  const auto version = store_->get(*id)->version;
  // Committed: the creation's own event, a version ahead of the file.
  const auto committed = stage(last_id(), 4, version + 1);
  // Never committed: an id the log does not hold.
  const auto uncommitted = stage("01JF0000000000000000000000", 5, version + 2);

  reopen_store();
  // The file was at version 1. The staged version 2 is taken because its event is in the log;
  // version 3, with the value 5, is dropped although it is newer, because its event is not.
  EXPECT_EQ(store_->get(*id)->values.at("wall_loops"), SettingValue(4));
  EXPECT_FALSE(fs::exists(committed));
  EXPECT_FALSE(fs::exists(uncommitted));

  // Committed, but the file already holds a later change.
  ASSERT_TRUE(store_->set_value(*id, "wall_loops", SettingValue(6), WriteCaller::User, {}));
  // The event is a committed one this time, but the staged version equals the file's, so the file
  // counts as the later state: 6 stays and the staged 9 is dropped.
  const auto superseded = stage(last_id(), 9, store_->get(*id)->version);
  reopen_store();
  EXPECT_EQ(store_->get(*id)->values.at("wall_loops"), SettingValue(6));
  EXPECT_FALSE(fs::exists(superseded));
}

}  // namespace

namespace {

// Something in the file's place between the commit and the rename: the change is committed, so
// it is answered as done, and the next start puts its file in place.
TEST_F(StoreEditTest, AChangeWhoseRenameFailsAfterItsCommitIsCompletedAtTheNextStart) {
  auto id = store_->create_preset(kSysProcess, PresetKind::Process, "mine");
  ASSERT_TRUE(id);
  // Static so that the lambda below can use it without a capture: only a lambda that captures
  // nothing converts to the function pointer SQLite asks for.
  static fs::path in_the_way;
  in_the_way = file_of(*id);
  sqlite3* raw = store_->connection()->lock()->raw();
  sqlite3_commit_hook(
      raw,
      [](void*) {
        fs::remove(in_the_way);
        // A folder with something in it, so that the rename onto this path fails. It appears only
        // once the commit is under way, after the point where the store could still have refused
        // the change.
        fs::create_directories(in_the_way / "in-the-way");
        return 0;
      },
      nullptr);
  auto r = store_->set_value(*id, "wall_loops", SettingValue(8), WriteCaller::User, {});
  sqlite3_commit_hook(raw, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  auto lines =
      logs_.with_message("committed preset change not put in place; the next start completes it");
  // The caller sees a success, so this one log line is the only sign that the file is not in place
  // yet.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "Is a directory");
  EXPECT_EQ(lines[0]["path"], in_the_way.string());

  // The way has to be clear before the restart, or the start would meet the same obstacle.
  fs::remove_all(in_the_way);
  reopen_store();
  EXPECT_EQ(store_->get(*id)->values.at("wall_loops"), SettingValue(8));
  // The file is read directly as well, which shows that the start put it in place and did not
  // merely load the value into memory.
  EXPECT_EQ(profile::presets::read_preset_file(in_the_way)->values.at("wall_loops"),
            SettingValue(8));
}

}  // namespace
