/*
 * Checks the preset files against real temporary folders, and the document format by parsing and
 * writing text. The folder tests write presets through the code under test, then plant stray or
 * broken entries by hand to see what a scan makes of them. The expected strings pin down the
 * written format, indentation and time form included, so a change to the serialiser shows up here.
 */
#include "profile/presets/preset_files.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/read_file.hpp"
#include "profile/profile_testing.hpp"
#include "record/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace profile::testing;
using record::PresetKind;
using record::PresetSource;

constexpr std::string_view kA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kB = "21111111-2222-4333-8444-555555555555";

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(PresetFiles, LayoutWriteAndScan) {
  db::testing::TempDir dir;
  fs::path root = dir.path() / "profiles";
  ASSERT_TRUE(profile::presets::create_layout(root));
  // The second call shows that existing folders are no error.
  ASSERT_TRUE(profile::presets::create_layout(root));
  for (const char* sub : {"system", "user/machine", "user/process", "user/filament",
                          "user/extruder", "assets/presets", "snapshots", "suggestions"}) {
    EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  }

  auto process = preset(kA, PresetKind::Process);
  ASSERT_TRUE(profile::presets::write_json_atomic(root, process));
  fs::path file = root / "user/process" / (std::string(kA) + ".json");
  std::string text = base::read_file(file);
  // The written text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  // Pins the two-space indentation and that absent parent links are written as null, whereas the
  // fields in the next two checks are left out altogether.
  EXPECT_NE(text.find("\n  \"inherits_id\": null,\n  \"derived_from\": null,"), std::string::npos);
  EXPECT_EQ(text.find("bundle_version"), std::string::npos);
  EXPECT_EQ(text.find("printer_model"), std::string::npos);
  EXPECT_NE(text.find("\"created_at\": \"2026-09-21T14:13:20Z\""), std::string::npos);

  // Leftover temporaries, upper-case extensions and symbolic vendor links are not presets.
  write(root / "user/process" / (std::string(kB) + ".json.tmp"), "{");
  // The content is broken JSON, so a scan that picked this file up would fail outright and not
  // just count one too many.
  write(root / "user/process" / "x.JSON", "{");
  // The link leads to a folder that does have a "process" subfolder, so following it would return
  // the same preset twice and break the count of 1 below.
  fs::create_directory_symlink(root / "user", root / "system" / "linked");

  auto system = preset(kB, PresetKind::Filament, PresetSource::System);
  system.deleted_at = record::DateTime::from_unix(1'800'000'000);
  ASSERT_TRUE(profile::presets::write_json_atomic(root, system));

  auto live = profile::presets::scan_preset_files(root, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(live) << live.error().text();
  ASSERT_EQ(live->size(), 1u);
  // Comparing the whole preset also proves that writing and reading it back loses nothing.
  EXPECT_EQ((*live)[0], process);
  auto all = profile::presets::scan_preset_files(root, std::nullopt, std::nullopt, true);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, system.id);  // system before user
}

TEST(PresetFiles, MalformedFileFailsTheWholeScanNamingIt) {
  db::testing::TempDir dir;
  fs::path root = dir.path();
  ASSERT_TRUE(profile::presets::write_json_atomic(root, preset(kA, PresetKind::Machine)));
  // The object is cut off after its first member. A valid preset lies in the same folder, so the
  // failure shows that one bad file is enough.
  write(root / "user/machine/bad.json", "{\"schema_version\": 2,");
  auto scan = profile::presets::scan_preset_files(root, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().kind(), profile::ProfileError::Kind::Json);
  EXPECT_NE(scan.error().text().find("bad.json"), std::string::npos);
}

TEST(PresetFiles, KindComesFromTheFileNotTheFolder) {
  db::testing::TempDir dir;
  fs::path root = dir.path();
  auto p = preset(kA, PresetKind::Process);
  // Written by hand because write_json_atomic would choose the folder from the kind and put it
  // under user/process.
  write(root / "user/filament" / (std::string(kA) + ".json"), requests::write_preset_file(p));
  auto scan = profile::presets::scan_preset_files(root, PresetKind::Filament, std::nullopt, false);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->size(), 1u);
  EXPECT_EQ((*scan)[0].kind, PresetKind::Process);
}

TEST(PresetFiles, VendorIdsThatAreNoPlainFolderNameAreRefused) {
  db::testing::TempDir dir;
  // The last entry is built with its length, 3; without it the string would stop at the NUL and
  // become the acceptable name "a".
  for (const std::string& vendor :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    auto p = preset(kA, PresetKind::Machine, PresetSource::System);
    p.vendor_id = vendor;
    auto r = profile::presets::write_json_atomic(dir.path(), p);
    ASSERT_FALSE(r) << vendor;
    EXPECT_EQ(r.error().kind(), profile::ProfileError::Kind::PathTraversal);
  }
  // The refusal comes before any folder is created, so not even "system" exists.
  EXPECT_FALSE(fs::exists(dir.path() / "system"));
}

TEST(PresetDocument, NormalisesValuesAndKeepsArchivedAsRead) {
  // In the raw string, \r and \n inside the value stay JSON escapes for the parser to decode,
  // while the real line breaks fall between tokens. The id is given without hyphens.
  std::string text =
      R"({"schema_version":2,"id":"11111111222243338444555555555555","kind":"Process",
    "source":"user","vendor_id":"u","display_name":"d","version":1,"inherits_id":null,
    "derived_from":null,"values":{"infill_combination":1,"small_area_infill_flow_compensation_model":
    "0,0\r\n\n  10,1  "},"archived_resolved":{"infill_combination":1},
    "created_at":"2025-03-01 10:20:30+02:00","updated_at":"2025-03-01T08:20:30.5Z"})";
  auto p = requests::read_preset_text(text);
  ASSERT_TRUE(p) << p.error().text();
  // The number 1 is read as true for this setting, and the text value becomes a list of trimmed
  // lines with the blank one dropped.
  EXPECT_EQ(p->values.at("infill_combination"), record::SettingValue(true));
  EXPECT_EQ(p->values.at("small_area_infill_flow_compensation_model"),
            record::SettingValue(record::SettingValue::List{"0,0", "10,1"}));
  // The same key with the same 1 stays a number here, as archived values are not normalised.
  EXPECT_EQ(p->archived_resolved->at("infill_combination"), record::SettingValue(1));
  std::string written = requests::write_preset_file(*p);
  // 10:20:30 at +02:00 is 08:20:30 in UTC. Whole seconds are written without a fraction, and .5
  // becomes .500.
  EXPECT_NE(written.find("\"created_at\": \"2025-03-01T08:20:30Z\""), std::string::npos);
  EXPECT_NE(written.find("\"updated_at\": \"2025-03-01T08:20:30.500Z\""), std::string::npos);
  // Reading from an already parsed value must give the same preset as reading from text.
  auto value = record::parse(text);
  EXPECT_EQ(requests::read_preset_value(std::move(*value)).value(), *p);
}

}  // namespace
