/*
 * Tests that a destination opened through a symlinked folder stays bound to the folder it reached,
 * and which destinations are refused. The fixture makes "out" a link to "judged", with "elsewhere"
 * as a second target. Tests open a path through "out", then repoint the link or plant a name
 * before writing, so what the open call held can be told from what the path means later. The
 * remaining tests compare error texts and exception types for paths that cannot be opened.
 */
#include "base/caller_destination.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/test_folder_testing.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace {

class CallerDestinationTest : public base::testing::TestFolder {
 protected:
  CallerDestinationTest() : TestFolder("caller-dest") {}
  void SetUp() override {
    TestFolder::SetUp();
    fs::create_directories(dir_ / "judged");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "judged", dir_ / "out");
  }
  // The callback hands over the bytes on its first call and an empty view on later ones; without
  // the flag it would offer the same bytes every time.
  static void write(const base::CallerDestination& d, std::string_view bytes, bool replace) {
    bool given = false;
    base::AtomicWriteOptions options;
    options.replace = replace;
    d.write(
        [&]() -> std::string_view {
          if (given) return {};
          given = true;
          return bytes;
        },
        options);
  }
  void repoint_out(const fs::path& to) {
    // A link cannot be created over the existing "out", so it is made under a spare name. The
    // rename then replaces the old link itself, not the folder it leads to.
    fs::create_directory_symlink(to, dir_ / "out.new");
    fs::rename(dir_ / "out.new", dir_ / "out");
  }
};

TEST_F(CallerDestinationTest, WritesIntoTheFolderHeldWhereverTheLinkPointsLater) {
  const auto d = base::CallerDestination::open(dir_ / "out" / "a.gcode");
  EXPECT_EQ(d.folder(), fs::canonical(dir_ / "judged"));
  EXPECT_TRUE(d.still_leads_here());
  repoint_out(dir_ / "elsewhere");
  EXPECT_FALSE(d.still_leads_here());
  write(d, "G28\n", true);
  EXPECT_EQ(read(dir_ / "judged" / "a.gcode"), "G28\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // The answer follows where the path leads now: false while it led to "elsewhere", true again
  // once it is back.
  repoint_out(dir_ / "judged");
  EXPECT_TRUE(d.still_leads_here());
}

TEST_F(CallerDestinationTest, WithoutReplaceANamePlantedMeanwhileIsLeftAsItIs) {
  const auto d = base::CallerDestination::open(dir_ / "out" / "a.gcode");
  std::ofstream(dir_ / "elsewhere" / "mine") << "kept";
  // Planted after the open, and as a link, so a write that followed it would show up in "mine".
  fs::create_symlink(dir_ / "elsewhere" / "mine", dir_ / "judged" / "a.gcode");
  try {
    write(d, "G28\n", false);
    ADD_FAILURE() << "replaced";
  } catch (const base::Error& e) {
    EXPECT_EQ(base::chain_text(e),
              "renaming to " + (dir_ / "out" / "a.gcode").string() + ": File exists");
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "judged" / "a.gcode"));
  EXPECT_EQ(read(dir_ / "elsewhere" / "mine"), "kept");
  // Nothing of the write is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "judged"), fs::directory_iterator()), 1);
  // With replace set, the link gives way to a regular file and its target keeps its content.
  write(d, "G28\n", true);
  EXPECT_EQ(read(dir_ / "judged" / "a.gcode"), "G28\n");
  EXPECT_EQ(read(dir_ / "elsewhere" / "mine"), "kept");
}

TEST_F(CallerDestinationTest, AFolderThatDoesNotOpenIsNamedWithItsReason) {
  try {
    (void)base::CallerDestination::open(dir_ / "nowhere" / "a.gcode");
    ADD_FAILURE() << "opened";
  } catch (const base::Error& e) {
    EXPECT_STREQ(
        e.what(),
        ("resolving " + (dir_ / "nowhere").string() + ": No such file or directory").c_str());
  }
}

// What no file can be written to is the caller's mistake, told apart from a folder that does
// not open (which the work reports as its own failure): a name or a whole path too long for the
// system, though the folder itself opens, and a pseudo file system's folder.
TEST_F(CallerDestinationTest, DestinationsNoFileCanHaveAreRefusedAsSuch) {
  fs::path deep = dir_ / "judged";
  while (deep.native().size() < 3900) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const fs::path long_name = dir_ / "judged" / std::string(256, 'n');
  // At least 3900 bytes of folders, a separator and 250 more make 4151 or more, past the 4096
  // limit, though each name alone fits in 255.
  const fs::path long_path = deep / std::string(250, 'n');
  const struct {
    fs::path path;
    std::string text;
  } cases[] = {
      {long_name, "resolving " + base::excerpt(long_name.native()) + ": File name too long"},
      {long_path, "resolving " + base::excerpt(long_path.native()) + ": File name too long"},
      {"/proc/self/a.gcode", "resolving /proc/self: a folder of a pseudo file system"},
      {"/sys/kernel/a.gcode", "resolving /sys/kernel: a folder of a pseudo file system"},
  };
  for (const auto& c : cases) {
    try {
      (void)base::CallerDestination::open(c.path);
      ADD_FAILURE() << "opened " << c.path.native().size();
    } catch (const base::DestinationRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Equal to the end iterator means the folder is empty: the refused open left no file there.
  EXPECT_EQ(fs::directory_iterator(deep), fs::directory_iterator());
  // The longest name a file can have is taken.
  EXPECT_EQ(base::CallerDestination::open(dir_ / "judged" / std::string(255, 'n')).folder(),
            fs::canonical(dir_ / "judged"));
  try {
    (void)base::CallerDestination::open(dir_ / "nowhere" / "a.gcode");
    // Handlers are tried in order, so a refusal is reported before the general one accepts the
    // expected error.
    ADD_FAILURE() << "opened";
  } catch (const base::DestinationRefused& e) {
    ADD_FAILURE() << "refused: " << e.what();
  } catch (const base::Error&) {
  }
}

}  // namespace
