#include "base/caller_destination.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/test_folder_testing.hpp"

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
  repoint_out(dir_ / "judged");
  EXPECT_TRUE(d.still_leads_here());
}

TEST_F(CallerDestinationTest, WithoutReplaceANamePlantedMeanwhileIsLeftAsItIs) {
  const auto d = base::CallerDestination::open(dir_ / "out" / "a.gcode");
  std::ofstream(dir_ / "elsewhere" / "mine") << "kept";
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

}  // namespace
