// The print passport against real files: which header lines count, the stamp written once and
// only once, and the private snapshot of a serial print.
#include "traceability/passport.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/caller_files.hpp"
#include "core/db_testing.hpp"
#include "platform/temp_dir.hpp"
#include "record/json.hpp"
#include "support/agent_process.hpp"
#include "traceability/evidence_files.hpp"

namespace traceability {
namespace {

using record::Uuid;
using Value = record::Value;

constexpr const char* kPassportRun = "3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11";
constexpr const char* kPassportOtherRun = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Dereferenced without a check, so `text` must be a valid UUID.
Uuid run(const char* text = kPassportRun) { return *Uuid::parse(text); }

class Passport : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given, line breaks included. A second call with the same name
  // replaces the file, which the loops over cases rely on.
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  db::testing::TempDir dir_;
};

TEST_F(Passport, WhichHeaderLinesAreMarkers) {
  // The blanks on both sides of the id show that it is trimmed before it is parsed.
  const std::string marker = std::string("; VANTREL_PRINT_RUN:  ") + kPassportRun + "  ";
  struct Case {
    const char* name;
    std::string text;
    bool found;
  } cases[] = {
      {"indented", " \t" + marker + "\n; other\nG28\n", true},
      {"crlf", "; generated\r\n\r\n" + marker + "\r\nG28\r\n", true},
      {"braced capitals", "; VANTREL_PRINT_RUN:{3F2C1A9E-0D4B-4C6A-8E1F-2B7D9C0A5E11}\n", true},
      {"after a command", "; head\nG28\n" + marker + "\n", false},
      {"no final line break", marker, true},
      {"none", "; just comments\n", false},
  };
  for (const auto& c : cases) {
    auto m = read_passport_markers(file("a.gcode", c.text));
    EXPECT_EQ(m.found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(m.run_id, run()) << c.name;
    }
  }
  // Only the first 8 MiB are read.
  std::string big(8 * 1024 * 1024, ';');
  big += "\n" + marker + "\n";
  EXPECT_FALSE(read_passport_markers(file("big.gcode", big)).found);

  // Gives the message back as text, or "no error" when nothing was thrown, so one comparison
  // checks both that the read failed and why.
  auto error = [&](const std::string& text) {
    try {
      read_passport_markers(file("bad.gcode", text));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Both markers name the same run: a repeat is refused even when it does not contradict the
  // first.
  EXPECT_EQ(error(marker + "\n" + marker + "\n"), "Duplicate print passport marker");
  EXPECT_EQ(error("; VANTREL_PRINT_RUN: not-a-uuid\n"), "Invalid print passport marker");
  // Only a failure is asked for, since its text contains the path of this test's own folder.
  EXPECT_NE(error("; \xff\xfe\n"), "no error");
}

TEST_F(Passport, RecordingIdentityFromThePreparation) {
  auto empty = build_recording_identity(run(), Value::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(record::to_compact(*empty), std::string(R"({"materials":[],"parts":[],"run_id":")") +
                                            kPassportRun + R"(","serials":[],"version":1})");

  // Mixes good entries with ones that must be skipped: a numeric serial, a marking without a
  // serial, a numeric part name, and the filament types 12 and blanks. The repeated serial becomes
  // one entry, PLA is reached through an object and an array, and the empty part name stays.
  auto prep = record::parse(R"({"markings":[{"serial":"S-0000000000AB"},{"serial":"S-0000000000AB"},
      {"serial":7},{"x":1}],
    "settings":{"parts":[{"part_name":"Bracket"},{"part_name":""},{"part_name":3}],
      "resolved_config":{"filaments":[{"filament_type":{"value":["  PLA  "]}},
        {"filament_type":12},{"filament_type":"   "},{"filament_type":["PETG"]}]}}})");
  auto identity = build_recording_identity(run(), *prep);
  ASSERT_TRUE(identity);
  EXPECT_EQ(record::to_compact(*identity),
            std::string(R"({"materials":["PETG","PLA"],"parts":["","Bracket"],"run_id":")") +
                kPassportRun + R"(","serials":["S-0000000000AB"],"version":1})");

  Value markings = Value::array();
  // Each serial is added twice, so the 1000 markings hold 500 distinct serials, the most allowed.
  // The one added after the loop makes 501.
  for (int i = 0; i < 500; ++i) {
    markings.push_back({{"serial", "S-" + std::to_string(100000000000 + i)}});
    markings.push_back({{"serial", "S-" + std::to_string(100000000000 + i)}});
  }
  EXPECT_TRUE(build_recording_identity(run(), Value{{"markings", markings}}));
  markings.push_back({{"serial", "one more"}});
  auto too_many = build_recording_identity(run(), Value{{"markings", markings}});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(),
            TraceabilityError::invalid_input("Too many serials for recording identity"));
}

// The stamp goes into the G-code's folder as it is when the stamp is written, opened once: a
// folder link switched to the agent's data folder by then makes the stamp fail, and the agent's
// file of the same name is left as it was.
TEST_F(Passport, StampNeverLandsInTheDataFolderThroughAFolderLink) {
  const fs::path data = dir_.path() / "data";
  const fs::path prints = dir_.path() / "prints";
  fs::create_directories(data);
  fs::create_directories(prints);
  // Both folders hold a file of the same name, so a stamp that followed the switched link would
  // replace this one.
  std::ofstream(data / "agent.db") << "SQLite format 3";
  std::ofstream(prints / "agent.db") << "; VANTREL_PRINT_RUN: " << kPassportRun << "\nG28\n";
  const fs::path link = dir_.path() / "out";
  fs::create_directory_symlink(prints, link);
  // Opened while the link still leads to `prints`. The switch comes between this and the stamp,
  // and `judged` goes on reading the file in `prints`.
  auto judged = std::make_shared<const base::CallerFile>(base::CallerFile::open(link / "agent.db"));
  fs::remove(link);
  fs::create_directory_symlink(data, link);

  Value identity = *build_recording_identity(run(), Value::object());
  try {
    (void)write_recording_identity(judged, link / "agent.db", identity, data);
    ADD_FAILURE() << "stamped";
  } catch (const std::exception& e) {
    // The message names the folder as the caller gave it, through the link, not the folder the
    // link leads to.
    EXPECT_EQ(std::string(e.what()), (link).string() + " lies in the agent's data folder");
  }
  EXPECT_EQ(support::read_text(data / "agent.db"), "SQLite format 3");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(data)) ++entries;
  // The one entry is agent.db itself: the refused stamp left no temporary file behind.
  EXPECT_EQ(entries, 1u);

  // Through a folder that is the caller's own, the stamp is published beside the file.
  fs::remove(link);
  fs::create_directory_symlink(prints, link);
  // `judged` serves again, since the refused call left the file in `prints` as it was.
  auto stamped = write_recording_identity(judged, link / "agent.db", identity, data);
  // What comes back is the stamped file; `judged` still reads the content from before the stamp.
  EXPECT_EQ(stamped->read_all(), support::read_text(prints / "agent.db"));
  EXPECT_EQ(support::read_text(prints / "agent.db"),
            "; VANTREL_PRINT_INFO:" + record::to_compact(identity) +
                "\n; VANTREL_PRINT_RUN: " + kPassportRun + "\nG28\n");
}

TEST_F(Passport, StampIsWrittenOnceAndKeepsTheFile) {
  // The mixed line breaks would show up a body that was rewritten line by line instead of copied
  // byte for byte.
  const std::string body = std::string("; VANTREL_PRINT_RUN: ") + kPassportRun + "\r\nG28\nG1 X1\n";
  fs::path g = file("g.gcode", body);
  // Mode 0640, set on purpose so that the later check shows it was carried over to the file that
  // replaces this one.
  fs::permissions(g, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Value identity = *build_recording_identity(run(), Value::object());
  write_recording_identity(g, identity);
  const std::string stamped = support::read_text(g);
  EXPECT_EQ(stamped, "; VANTREL_PRINT_INFO:" + record::to_compact(identity) + "\n" + body);
  EXPECT_EQ(fs::status(g).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // The same identity again: the file must not gain a second stamp.
  write_recording_identity(g, identity);
  EXPECT_EQ(support::read_text(g), stamped);
  Value other = identity;
  other["parts"] = Value::array({"Other"});
  EXPECT_THROW(
      {
        try {
          write_recording_identity(g, other);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Recording identity is immutable");
          // Thrown again after the message is checked, or EXPECT_THROW would see no exception.
          throw;
        }
      },
      std::exception);
  EXPECT_EQ(support::read_text(g), stamped);
  // Nothing is left beside the file.
  std::size_t entries = 0;
  // Adds 1 for each entry other than the G-code, so 0 means that no temporary file remains.
  for (auto& e : fs::directory_iterator(dir_.path())) entries += e.path() != g;
  EXPECT_EQ(entries, 0u);
}

TEST_F(Passport, SnapshotOfASerialPrint) {
  // TMPDIR is pointed at this folder, so the emptiness check below sees only what this test's
  // calls leave there.
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string body = std::string("; VANTREL_PRINT_RUN: ") + kPassportRun + "\nG28\n";
  fs::path g = file("g.gcode", body);

  // The file does carry a marker, but of another run than the one expected.
  auto wrong = snapshot_passport_gcode(g, run(kPassportOtherRun));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            TraceabilityError::invalid_input("Файл не содержит ожидаемый номер печати"));

  auto plain = snapshot_passport_gcode(file("plain.gcode", "G28\n"), std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  // Neither the wrong run nor the plain file got as far as a copy: both were answered from the
  // marker scan.
  EXPECT_TRUE(fs::is_empty(tmp));
  // A file that cannot be opened is an error even when no run is expected, unlike a readable file
  // without a marker.
  auto missing = snapshot_passport_gcode(dir_.path() / "none.gcode", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            TraceabilityError::invalid_input("Не удалось проверить паспорт файла"));

  fs::path copy;
  {
    // The inner block ends the snapshot's life, and `copy` keeps only its path for the checks that
    // follow.
    auto snap = snapshot_passport_gcode(g, std::nullopt);
    ASSERT_TRUE(snap && *snap);
    const auto& s = **snap;
    EXPECT_EQ(s.run_id, run());
    copy = s.path();
    // A submission folder of its own in the per-user folder, which a start sweeps when no live
    // run holds it.
    EXPECT_EQ(copy.parent_path().parent_path(), platform::user_temp_dir_path());
    EXPECT_TRUE(std::regex_match(copy.parent_path().filename().string(),
                                 std::regex("submit-[A-Za-z0-9]{6}")))
        << copy;
    EXPECT_TRUE(copy.filename().string().starts_with("vantrel-passport-"));
    EXPECT_EQ(support::read_text(copy), body);
    // The digest is made from the copy and equals the original's because the bytes are the same.
    EXPECT_EQ(s.sha256, file_sha256(g));
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // Read and write for the owner, nothing for the group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Letting go of the last owner removes the file and its folder, with no separate call to clean
  // up.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copy.parent_path()));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace traceability
