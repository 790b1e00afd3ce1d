/*
 * Checks the atomic writers against real folders: a test writes, reads the target back, and counts
 * the folder's entries, so that a temporary left behind shows as a second entry. The writers
 * called here create a named temporary beside the target, fill it and rename it over the target,
 * and the failure tests stop that path at its creation, its filling and its rename. The name tests
 * touch no disk: they feed names made by unique_temp_path, and near misses, to the functions that
 * recognise them.
 */
#include "base/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/test_folder_testing.hpp"

namespace fs = std::filesystem;

namespace {

// The folder is not there at first: the writer makes it.
class AtomicFile : public base::testing::TestFolder {
 protected:
  // A test that needs an old file in place before the first write has to create dir_ itself.
  AtomicFile() : TestFolder("atomic", false) {}
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // st_mode also carries the file type: without the mask a private regular file would read
    // 0100600, not 0600.
    return st.st_mode & 0777;
  }
};

TEST_F(AtomicFile, CreatesPrivateFileAndFolderAndLeavesNoTemporary) {
  // A write that is not flushed to disk publishes the same way.
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable);
    // Each pass gets a folder of its own, so the writer has to create it both times and the entry
    // count covers one pass only.
    fs::path sub = dir_ / (durable ? "sub" : "fleeting");
    fs::path target = sub / "prefs.json";
    base::write_file_atomic(target, "{}", {.temp_extension = "json.tmp", .durable = durable});
    EXPECT_EQ(read(target), "{}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(sub), 0700u);
    // The second write meets an existing target, which the rename replaces.
    base::write_file_atomic(target, "{\"a\":1}",
                            {.temp_extension = "json.tmp", .durable = durable});
    EXPECT_EQ(read(target), "{\"a\":1}");
    EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1);
  }
}

TEST_F(AtomicFile, TemporaryNamesAreUniqueAndKeepTheExtension) {
  auto a = base::unique_temp_path("/d/agent.endpoint", "endpoint.tmp");
  // Same target and extension on purpose: the process-wide counter in the unique part differs
  // between the calls, even if the random salt were to repeat.
  auto b = base::unique_temp_path("/d/agent.endpoint", "endpoint.tmp");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), fs::path("/d"));
  // The target's own extension is dropped and only its stem kept: "agent.<unique
  // part>.endpoint.tmp".
  EXPECT_TRUE(a.filename().string().starts_with("agent."));
  EXPECT_TRUE(a.filename().string().ends_with(".endpoint.tmp"));
}

TEST_F(AtomicFile, TemporaryNamesAreKnownForWhatTheyAre) {
  for (const char* extension : {"tmp", "json.tmp", "gcode.tmp", "endpoint.tmp"}) {
    // The leading dot of ".hidden" starts no extension, so its stem is the whole name and the
    // unique part follows a second dot.
    for (const char* target : {"/d/prefs.json", "/d/agent.endpoint", "/d/keystore", "/d/.hidden",
                               "/d/0194c2a1-7d5e-7a3b-9c1d-0123456789ab.json"}) {
      const auto temp = base::unique_temp_path(target, extension).filename().string();
      EXPECT_TRUE(base::is_atomic_temp_name(temp)) << temp;
    }
  }
  const struct {
    const char* name;
    bool temp;
  } cases[] = {
      {"prefs.4242-0-0a1b2c3d.json.tmp", true},
      {"a.b.1-22-ffffffff.tmp", true},
      {"prefs.json", false},
      {"prefs.json.tmp", false},
      {"user.next", false},
      {"2026-06-01T00-00-00+00-00.partial", false},
      {".1-2-0a1b2c3d.tmp", false},        // no stem
      {"p.1-2-0a1b2c3.json.tmp", false},   // seven hex digits
      {"p.1-2-0A1B2C3D.json.tmp", false},  // the writer's hex is lower-case
      {"p.x-2-0a1b2c3d.json.tmp", false},
      {"p.1--0a1b2c3d.json.tmp", false},
      {"p.1-2-0a1b2c3d.json", false},  // not a temporary extension
      {"p.1-2-0a1b2c3d.json.tmp.bak", false},
      {"p.1-2-0a1b2c3d..tmp", false},
      {"p.json.1-2-0a1b2c3d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_atomic_temp_name(c.name), c.temp) << c.name;
}

TEST_F(AtomicFile, ConcurrentWritersNeverPublishAMix) {
  fs::path target = dir_ / "shared.json";
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    // w is captured by value because the loop changes it while the threads run; target is shared
    // by reference and outlives the joins.
    writers.emplace_back([&, w] {
      std::string body(64 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < 20; ++i) base::write_file_atomic(target, body);
    });
  }
  for (auto& t : writers) t.join();
  std::string content = read(target);
  ASSERT_EQ(content.size(), 64u * 1024);
  // Whichever writer renamed last wins, but the content must be one letter throughout; a second
  // letter would mean that two bodies met in one file.
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, FailedWriteNamesTheTemporaryAndKeepsTheOldFile) {
  // A target name that fits while its temporary name does not: the write fails even as root.
  fs::path target = dir_ / (std::string(240, 'e') + ".endpoint");
  // The target's name has 240 + 9 = 249 characters, within the usual limit of 255. Its temporary
  // needs at least 240 + 1 + 12 + 1 + 12 = 266, so creating the temporary fails before the target
  // is touched.
  fs::create_directories(dir_);
  std::ofstream(target) << "old";
  try {
    base::write_file_atomic(
        target, "new", {.temp_extension = "endpoint.tmp", .write_context = "failed to write "});
    FAIL() << "write succeeded";
  } catch (const base::Error& e) {
    // The temporary's name is the target's with the process, a count and a random tag.
    const std::string dir =
        std::regex_replace(dir_.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    EXPECT_TRUE(std::regex_match(
        e.message(),
        std::regex("failed to write " + dir + "/" + std::string(240, 'e') + "\\." +
                   std::to_string(::getpid()) + R"(-[0-9]+-[0-9a-f]{8}\.endpoint\.tmp)")))
        << e.message();
    // The path is in the outer message; the system's own reason is the last entry of the chain.
    EXPECT_EQ(base::chain(std::make_exception_ptr(e)).back(), "File name too long");
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, RenameOntoAFolderFailsWithTheTargetPath) {
  fs::path target = dir_ / "taken";
  fs::create_directories(target / "inner");
  try {
    base::write_file_atomic(target, "x");
    FAIL();
  } catch (const base::Error& e) {
    // The temporary is already whole when the rename fails, so the text names the target, where a
    // failed write names the temporary.
    EXPECT_EQ(e.message(), "renaming to " + target.string());
  }
}

}  // namespace

namespace {

TEST_F(AtomicFile, PiecesArePublishedWholeOrNotAtAll) {
  fs::path target = dir_ / "model.stl";
  fs::create_directories(dir_);
  std::ofstream(target) << "old";
  // A source that fails part way leaves the old file and no temporary behind.
  int given = 0;
  EXPECT_THROW(base::write_file_atomic_pieces(target,
                                              [&]() -> std::string_view {
                                                // Two pieces are already in the temporary when the
                                                // third call throws. The writer removes the
                                                // temporary and rethrows with its context, hence
                                                // base::Error and not the source's runtime_error.
                                                if (given++ == 2) throw std::runtime_error("gone");
                                                return "piece ";
                                              }),
               base::Error);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  const std::string pieces[] = {"solid a\n", std::string(70000, 'x'), "\nendsolid a\n"};
  std::size_t next = 0;
  base::write_file_atomic_pieces(target, [&]() -> std::string_view {
    // An empty piece ends the write, so a source must not answer one in the middle. The views stay
    // valid because the array outlives the call.
    return next < std::size(pieces) ? std::string_view(pieces[next++]) : std::string_view();
  });
  EXPECT_EQ(read(target), pieces[0] + pieces[1] + pieces[2]);
  // The old file came from a plain ofstream; the mode is now the temporary's, which the rename
  // brought along.
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(AtomicFile, CreatedFoldersArePrivateWhateverTheUmask) {
  // With no umask, mkdir's mode arrives unfiltered, so 0700 can only come from the argument. The
  // umask belongs to the whole process and is put back before any check.
  const mode_t old = ::umask(0);
  const std::error_code ec = base::try_create_directories(dir_ / "a" / "b", 0700);
  ::umask(old);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  std::ofstream(dir_ / "file") << "x";
  // mkdir on "file" answers EEXIST, which is passed over; the next step, "file/c", then fails with
  // ENOTDIR.
  EXPECT_EQ(base::try_create_directories(dir_ / "file" / "c"), std::errc::not_a_directory);
}

}  // namespace

namespace {

// The start-up's clean-up removes exactly these names: every form the writers make, and no
// user's file that merely ends in .tmp.
TEST(AtomicTempNames, TheWritersOwnNamesAndNoOthers) {
  for (const char* ext : {"tmp", "json.tmp", "gcode.tmp", "endpoint.tmp"}) {
    for (const char* target : {"prefs.json", "agent.endpoint", "bundle.tar.zst", "keystore"}) {
      const auto name = base::unique_temp_path(fs::path("/d") / target, ext).filename().string();
      EXPECT_EQ(base::atomic_temp_writer(name), std::optional<long>(::getpid())) << name;
      EXPECT_TRUE(base::is_atomic_temp_name(name)) << name;
    }
  }
  // Without ".tmp" the last word is "json": no unique part, but lower-case, so the second pass
  // looks one word further left and finds 4242-17-0a1b2c3d.
  EXPECT_EQ(base::atomic_temp_writer("6f1c.4242-17-0a1b2c3d.json.tmp"), std::optional<long>(4242));
  // Among the refusals: a pid with a leading zero, which the writer never prints; two words before
  // ".tmp", one more than the search skips; and an upper-case word, which ends the search.
  for (const char* name :
       {"notes.tmp", "prefs.json.tmp", ".4242-1-0a1b2c3d.tmp", "p.4242-1-0a1b2c3.tmp",
        "p.4242-1-0a1b2c3dd.tmp", "p.4242-1-0A1B2C3D.tmp", "p.0042-1-0a1b2c3d.tmp",
        "p.4242-x-0a1b2c3d.tmp", "p.4242-1-0a1b2c3d.json", "p.4242-1-0a1b2c3d.a.b.tmp",
        "p.4242-1-0a1b2c3d.JSON.tmp", "p.4242--0a1b2c3d.tmp", "p.4242-1-0a1b2c3d", "tmp"}) {
    EXPECT_FALSE(base::atomic_temp_writer(name).has_value()) << name;
  }
}

}  // namespace
