/*
 * Checks the preferences store from the text on disk to the record in memory: what parses, what a
 * save writes, and what happens to a file that cannot be used. Tests load a store from a path in a
 * temporary folder, change it through its setters, then read the file or load it again to compare.
 * The log sink is redirected for each test, so warnings can be checked too.
 */
#include "core/prefs.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_lines_testing.hpp"

namespace fs = std::filesystem;

namespace {

class PrefsTest : public ::testing::Test {
 protected:
  // The folder exists but prefs.json does not, so a test starts from the missing-file case unless
  // it writes one. The sink points at log_, a member of this fixture.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("prefs-{}-{}", ::getpid(), n_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "prefs.json";
    base::log::set_sink_for_testing(&base::log::LogLines::sink, &log_);
  }
  void TearDown() override {
    // The sink is reset before the fixture is destroyed; otherwise later log calls would write
    // through a pointer to a dead log_.
    base::log::set_sink_for_testing(nullptr, nullptr);
    fs::remove_all(dir_);
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sorted because directory iteration has no defined order.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_, path_;
  base::log::LogLines log_;
  static inline int n_ = 0;
};

TEST_F(PrefsTest, MissingFileGivesDefaultsSilently) {
  auto store = prefs::load(path_);
  EXPECT_EQ(store.snapshot(), prefs::Prefs{});
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(fs::exists(path_));  // loading never writes
}

TEST_F(PrefsTest, ReadingRules) {
  struct Case {
    const char* text;
    prefs::Prefs expected;
    const char* error;  // empty when the text reads
  };
  using prefs::OptInLevel;
  // The accepted texts show that unknown keys are ignored and that missing keys, or missing
  // elements at the end of an array, take defaults. Columns count from 1 and point at the last
  // character read: in the "everything" case the key ends at column 19, the colon and space take
  // 20 and 21, and the 12 characters of the quoted value end at 33.
  const Case cases[] = {
      {"{}", {}, ""},
      {" {\"error_notice_shown\": true, \"telemetry_opt_in\": \"frames\", \"x\": [1]} ",
       {OptInLevel::Frames, std::nullopt, false, true},
       ""},
      {"{\"language\": \"ru\", \"language2\": 5}", {OptInLevel::Off, "ru", false, false}, ""},
      {"[\"geometry\", \"pl\"]", {OptInLevel::Geometry, "pl", false, false}, ""},
      {"{\"telemetry_opt_in\": {\"anonymous\": null}}",
       {OptInLevel::Anonymous, std::nullopt, false, false},
       ""},
      {"{\"telemetry_opt_in\": \"everything\"}",
       {},
       "unknown variant `everything`, expected one of `off`, `anonymous`, `frames`, `geometry` at "
       "line 1 column 33"},
      {"{\"telemetry_opt_in\": {\"anonymous\": 1}}",
       {},
       "invalid type: integer `1`, expected unit at line 1 column 36"},
      {"{\"telemetry_opt_in\": {\"Frames\": null}}",
       {},
       "unknown variant `Frames`, expected one of `off`, `anonymous`, `frames`, `geometry` at line "
       "1 column 30"},
      {"{\"telemetry_opt_in\": {}}", {}, "expected value at line 1 column 23"},
      {"{\"language\": \"en\",\n \"language\": \"ru\"}",
       {},
       "duplicate field `language` at line 2 column 11"},
      {"{\"error_reporting_disabled\": 1}",
       {},
       "invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {"{} x", {}, "trailing characters at line 1 column 4"},
      {"[\"off\", null, false, false, 1]", {}, "trailing characters at line 1 column 29"},
      {"\"off\"", {}, "invalid type: string \"off\", expected struct Prefs at line 1 column 5"},
      {"7", {}, "invalid type: integer `7`, expected struct Prefs at line 1 column 1"},
      {"", {}, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto parsed = prefs::parse(c.text);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST_F(PrefsTest, SaveWritesTheFourKeysInOrderAndLeavesNoTemporary) {
  auto store = prefs::load(path_);
  store.set_language_and_save("ru");
  // Compared as exact text, so key order, indent and the missing final newline are all part of the
  // format.
  EXPECT_EQ(read(path_),
            "{\n  \"telemetry_opt_in\": \"off\",\n  \"language\": \"ru\",\n"
            "  \"error_reporting_disabled\": false,\n  \"error_notice_shown\": false\n}");
  store.set_byte_pref_and_save(prefs::OptInLevel::Anonymous);
  store.set_error_reporting_and_save(false);
  auto again = prefs::load(path_).snapshot();
  // The third member is true because the setter was given enabled = false and stores the opposite.
  // This snapshot comes from a second load, so it proves what is on disk and not just what the
  // first store remembers.
  EXPECT_EQ(again, (prefs::Prefs{prefs::OptInLevel::Anonymous, "ru", true, false}));
  EXPECT_EQ(files(), std::vector<std::string>{"prefs.json"});
  struct stat st {};
  ::stat(path_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(prefs::serialize({}).find("\n  \"language\": null,\n"), std::string::npos);
}

// Covers the path where load returns defaults and marks the old file to be renamed at the first
// save.
TEST_F(PrefsTest, UnparsableFileIsKeptAsideNotSilentlyReplaced) {
  write("{\"telemetry_opt_in\": \"everything\"}");
  auto store = prefs::load(path_);
  EXPECT_EQ(store.snapshot(), prefs::Prefs{});
  ASSERT_EQ(log_.lines().size(), 1u);
  auto line = nlohmann::json::parse(log_.lines()[0]);
  EXPECT_EQ(line["fields"]["message"], "prefs file unreadable; using defaults");
  EXPECT_EQ(line["fields"]["path"], path_.string());
  EXPECT_EQ(line["fields"]["e"],
            "unknown variant `everything`, expected one of `off`, `anonymous`, `frames`, "
            "`geometry` at line 1 column 33");
  // Still on disk untouched until a save; then kept aside under a new name.
  EXPECT_EQ(read(path_), "{\"telemetry_opt_in\": \"everything\"}");
  store.set_language_and_save("en");
  auto names = files();
  // The old name is a prefix of the new one, so "prefs.json" sorts first and names[1] is the file
  // kept aside. Its suffix is a time, so only the beginning is compared.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "prefs.json");
  EXPECT_TRUE(names[1].starts_with("prefs.json.unreadable-"));
  EXPECT_EQ(read(dir_ / names[1]), "{\"telemetry_opt_in\": \"everything\"}");
  // Only the first save moves a file aside.
  store.set_language_and_save("pl");
  // The mark is cleared after the first rename, so this save replaces prefs.json, which by now
  // holds the agent's own text.
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(PrefsTest, UnreadableFileFailsTheLoad) {
  // A folder passes the existence check but fails on reading with an error that load does not turn
  // into defaults, so the start must stop here.
  fs::create_directories(path_);  // a folder where the file should be
  try {
    prefs::load(path_);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "reading " + path_.string());
  }
}

TEST_F(PrefsTest, ConcurrentChangesEndWithTheLastOneOnDisk) {
  auto store = prefs::load(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread captures its own copy of the handle, and the copies share one record and one
    // save lock. The lambda is mutable because the setter is not const.
    threads.emplace_back([store, t]() mutable {
      for (int i = 0; i < 25; ++i) store.set_language_and_save(fmt::format("l{}-{}", t, i));
    });
  }
  for (auto& th : threads) th.join();
  // Which thread finishes last is not fixed, so disk is compared with memory instead of a chosen
  // value. If saves could overtake each other, an older copy might be renamed into place last and
  // the two would differ.
  EXPECT_EQ(prefs::load(path_).snapshot(), store.snapshot());
  EXPECT_EQ(files(), std::vector<std::string>{"prefs.json"});
}

TEST_F(PrefsTest, SaveRecreatesARemovedFolderAndKeepsMemoryOnFailure) {
  fs::path gone = dir_ / "gone" / "prefs.json";
  auto store = prefs::load(gone);
  // The parent folder does not exist yet, so the save itself has to create it.
  store.set_language_and_save("ar");
  EXPECT_TRUE(fs::exists(gone));
  fs::remove_all(dir_ / "gone");
  // A plain file under the folder's name makes creating the parent fail, which gives a save error
  // without depending on permissions.
  std::ofstream(dir_ / "gone") << "a file blocks the folder";
  EXPECT_THROW(store.set_language_and_save("en"), base::Error);
  // The change is applied to the record before the write starts and is not rolled back, so memory
  // holds "en" although nothing was saved.
  EXPECT_EQ(store.snapshot().language, "en");
}

}  // namespace
