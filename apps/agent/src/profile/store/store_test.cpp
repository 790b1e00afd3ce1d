/*
 * Tests opening and reloading a preset store over a temporary folder, and the matching of printer
 * model names. The store tests put files in place first, then open the store and check what was
 * loaded, which error came back or what was logged. Opening and reloading are held apart: opening
 * installs shipped presets and can fall back to the embedded catalog, while a failed reload keeps
 * what was in force. The model name tests need no store and work on presets built in memory.
 */
#include "profile/store/store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/read_file.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/profile_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace profile::testing;
using profile::store::PresetStore;
using record::PresetKind;
using record::PresetSource;

constexpr std::string_view kStoreA = "11111111-2222-4333-8444-555555555555";

// Each test gets its own data folder. Files a test wants loaded must be written before open(),
// which can be called again on the same folder to act as a restart.
class StoreTest : public ::testing::Test {
 protected:
  fs::path presets() const { return dir_.path() / "profiles"; }
  fs::path state() const { return dir_.path() / "state"; }
  std::expected<std::shared_ptr<PresetStore>, profile::ProfileError> open() {
    return PresetStore::open(presets(), state(), db::shared(open_db(dir_.path())));
  }
  void write(const fs::path& rel, std::string_view text) {
    fs::create_directories((presets() / rel).parent_path());
    std::ofstream(presets() / rel) << text;
  }
  db::testing::TempDir dir_;
  db::testing::LogCapture logs_;
};

TEST_F(StoreTest, EmptyFolderGetsLayoutKeyShippedPresetsAndCatalog) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().text();
  // The key is 32 bytes, readable and writable by its owner alone.
  EXPECT_EQ(fs::file_size(state() / "event_hmac_secret"), 32u);
  EXPECT_EQ(fs::status(state() / "event_hmac_secret").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto all = (*store)->list_presets({});
  // Two shipped presets for each of the four kinds make eight.
  EXPECT_EQ(all.size(), 8u);
  for (const char* kind : {"machine", "process", "filament", "extruder"}) {
    EXPECT_EQ(std::distance(fs::directory_iterator(presets() / "system/vantrel" / kind),
                            fs::directory_iterator{}),
              2)
        << kind;
  }
  auto schema = (*store)->settings_schema();
  EXPECT_EQ(schema.schema_version, 2u);
  EXPECT_EQ(schema.defs.size(), 431u);

  // A second opening finds nothing to install or stamp.
  std::map<fs::path, fs::file_time_type> times;
  for (const auto& e : fs::recursive_directory_iterator(presets())) {
    times[e.path()] = e.last_write_time();
  }
  store->reset();
  ASSERT_TRUE(open());
  for (const auto& e : fs::recursive_directory_iterator(presets())) {
    // A file that the second opening created would have no entry, so at() throws and the test
    // fails for new files as well as for rewritten ones.
    EXPECT_EQ(times.at(e.path()), e.last_write_time()) << e.path();
  }
}

TEST_F(StoreTest, KeyOfTheWrongSizeEndsOpen) {
  fs::create_directories(state());
  // One byte short of the expected 32, and the size shows up in the error. A key of the wrong size
  // is refused and not replaced.
  std::ofstream(state() / "event_hmac_secret") << std::string(31, 'k');
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "other: event_hmac_secret has wrong size: 31");
}

TEST_F(StoreTest, NewerPresetVersionAndBrokenFilesEndOpen) {
  auto p = preset(kStoreA, PresetKind::Process);
  p.schema_version = 3;
  ASSERT_TRUE(profile::presets::write_json_atomic(presets(), p));
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "schema version mismatch: file is v3, loader supports v2");

  // The same preset is written again with a supported version, so the broken file is the only
  // thing left that can stop the opening.
  p.schema_version = 2;
  ASSERT_TRUE(profile::presets::write_json_atomic(presets(), p));
  write("user/filament/broken.json", "{\"id\": ");
  store = open();
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("broken.json"), std::string::npos);
  // The failed opening leaves the broken file's text as it was, so its owner can still mend it.
  EXPECT_EQ(base::read_file(presets() / "user/filament/broken.json"), "{\"id\": ");
}

TEST_F(StoreTest, UserFileWinsOverSystemAndDeletedPresetsAreNotLoaded) {
  // Both records share one id but live under different sources, so they are two files competing
  // for one entry in the map.
  auto sys = preset(kStoreA, PresetKind::Process, PresetSource::System);
  auto user = preset(kStoreA, PresetKind::Process, PresetSource::User);
  user.display_name = "mine";
  auto deleted = preset("21111111-2222-4333-8444-555555555555", PresetKind::Filament);
  deleted.deleted_at = record::DateTime::from_unix(1);
  for (const auto* p : {&sys, &user, &deleted}) {
    ASSERT_TRUE(profile::presets::write_json_atomic(presets(), *p));
  }
  auto store = open();
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->get(id(kStoreA))->display_name, "mine");
  EXPECT_EQ((*store)->get(deleted.id).error().text(),
            "preset not found: 21111111-2222-4333-8444-555555555555");
  // Eight shipped presets plus the shared id counted once make nine. The deleted one is missing
  // even with include_deleted, because it was never loaded.
  EXPECT_EQ((*store)->list_presets({.include_deleted = true}).size(), 9u);
}

TEST_F(StoreTest, CatalogFileIsInForceAndABrokenOneFallsBack) {
  write("settings_schema.json",
        R"({"schema_version": 2, "defs": [{"key": "layer_height", "scope": "Process",
            "type": "float", "default": 0.2, "label": "Layer height", "group": "quality"}]})");
  auto store = open();
  ASSERT_TRUE(store) << store.error().text();
  // A catalog file replaces the embedded one as a whole and is not merged with it: one definition,
  // not 432.
  EXPECT_EQ((*store)->settings_schema().defs.size(), 1u);

  // Valid JSON, but without the defs list, so it cannot serve as a catalog.
  write("settings_schema.json", "{\"schema_version\": 2}");
  store = open();
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->settings_schema().defs.size(), 431u);
  EXPECT_EQ(
      logs_.with_message("settings_schema.json was not loaded; using the embedded catalog").size(),
      1u);

  // A reload does not fall back: it fails and keeps what was in force.
  auto failed = (*store)->reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), profile::ProfileError::Kind::Json);
  EXPECT_EQ((*store)->settings_schema().defs.size(), 431u);
  // With the catalog file gone, the broken preset alone makes the next reload fail, and the eight
  // loaded presets must survive it.
  fs::remove(presets() / "settings_schema.json");
  write("user/process/broken.json", "[");
  ASSERT_FALSE((*store)->reload());
  EXPECT_EQ((*store)->list_presets({}).size(), 8u);
  fs::remove(presets() / "user/process/broken.json");
  // Only opening installs the shipped presets. A reload takes the folder as it finds it, so
  // removing the system folder leaves none.
  fs::remove_all(presets() / "system");
  ASSERT_TRUE((*store)->reload());
  EXPECT_EQ((*store)->list_presets({}).size(), 0u);
}

// What stands at the catalog's name but is no regular file must neither hold nor stop the start:
// the store opens on its own catalog and says why.
TEST_F(StoreTest, CatalogThatIsNoRegularFileFallsBackAtOpening) {
  const fs::path catalog = presets() / "settings_schema.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Reading these without a check would go wrong in different ways: opening a fifo waits for a
  // writer, /dev/zero never ends, and a folder cannot be read as a file.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(catalog.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", catalog); }},
      {"folder", [&] { fs::create_directories(catalog); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole data folder goes between cases, so each opening starts without the last one's key,
    // database and presets.
    fs::remove_all(dir_.path());
    fs::create_directories(presets());
    c.make();
    // The log capture lasts for the whole test, so each case checks that the count grew by one and
    // reads the last entry.
    const auto warned_before =
        logs_.with_message("settings_schema.json was not loaded; using the embedded catalog");
    auto store = open();
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ((*store)->settings_schema().defs.size(), 431u);
    const auto warned =
        logs_.with_message("settings_schema.json was not loaded; using the embedded catalog");
    ASSERT_EQ(warned.size(), warned_before.size() + 1);
    EXPECT_EQ(warned.back()["error"], "io error: " + catalog.string() + ": not a regular file");
    // A reload meets the same file and keeps the catalog in force.
    auto reloaded = (*store)->reload();
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().text(), "io error: " + catalog.string() + ": not a regular file");
  }
}

// A machine is matched by its own printer_model, other kinds by their compatible list. A preset
// without a list fits any model, and a blank query matches everything.
TEST(PrinterModel, TrimmedLowerCasedExactMatch) {
  auto machine = preset(kStoreA, PresetKind::Machine);
  machine.printer_model = "qidi x-max 4";
  auto process = preset(kStoreA, PresetKind::Process);
  process.compatible_printer_models = std::vector<std::string>{"rx517", "qidi x-max 4"};
  auto any = preset(kStoreA, PresetKind::Filament);
  using profile::store::preset_matches_printer_model;
  EXPECT_TRUE(preset_matches_printer_model(machine, "  QIDI X-Max 4 "));
  EXPECT_FALSE(preset_matches_printer_model(machine, "RX517"));
  EXPECT_TRUE(preset_matches_printer_model(process, "QIDI X-Max 4"));
  EXPECT_TRUE(preset_matches_printer_model(any, "anything"));
  EXPECT_TRUE(preset_matches_printer_model(machine, "   "));
}

// Model names are lower-cased with the full Unicode case mapping, not byte by byte in ASCII.
TEST(PrinterModel, LowerCasedBeyondAscii) {
  const struct {
    const char* model;
    const char* key;
  } cases[] = {
      {"ТЕСТ Printer", "тест printer"},
      {" Ärger-Drucker Ü ", "ärger-drucker ü"},
      {"ΟΔΟΣ 3", "οδος 3"},       // a word-final sigma takes its final form
      {"\u0130KI", "i\u0307ki"},  // a dotted capital I keeps its dot
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile::store::printer_model_key(c.model), c.key) << c.model;
  }
  auto machine = preset(kStoreA, PresetKind::Machine);
  machine.printer_model = "тест printer";
  auto process = preset(kStoreA, PresetKind::Process);
  process.compatible_printer_models = std::vector<std::string>{"тест printer"};
  EXPECT_TRUE(profile::store::preset_matches_printer_model(machine, " ТЕСТ Printer"));
  EXPECT_TRUE(profile::store::preset_matches_printer_model(process, "ТЕСТ PRINTER"));
  // The query is spelled with Latin letters that only look like the Cyrillic ones. Case is folded,
  // lookalikes are not.
  EXPECT_FALSE(profile::store::preset_matches_printer_model(process, "TECT PRINTER"));
}

}  // namespace
