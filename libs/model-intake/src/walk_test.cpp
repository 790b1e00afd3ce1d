/*
 * Exercises collect_model_files on real temporary folders: write_file fills them, and the result
 * is usually compared as a whole path list, so a wrong order fails as surely as a missing file.
 * Limits go in as a pair, folder depth first and file count second, while {} takes the defaults. A
 * success holds the list, a failure an error whose text is checked word for word.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "intake_testing.hpp"
#include "model_intake/intake.hpp"

namespace model_intake {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

TEST(CollectModelFiles, KeepsModelFilesSkipsHiddenAndSorts) {
  TempDir d;
  for (const char* f :
       {"b/c.3mf", "a.stl", "b/.hidden/d.stl", ".e.stl", "f.txt", "B.zip", "s.step"}) {
    write_file(d / f, "x");
  }
  auto r = collect_model_files(d.path(), {});
  ASSERT_TRUE(r) << r.error().to_string();
  // Byte order puts "B.zip" first, since 'B' (0x42) sorts before 'a' (0x61).
  EXPECT_EQ(*r, (std::vector<fs::path>{d / "B.zip", d / "a.stl", d / "b/c.3mf", d / "s.step"}));
}

TEST(CollectModelFiles, DepthLimit) {
  TempDir d;
  write_file(d / "1/2/3/4/x.stl", "x");
  write_file(d / "1/2/3/4/5/y.stl", "x");
  auto r = collect_model_files(d.path(), {4, 200});
  ASSERT_TRUE(r);
  // x.stl lies four folders below the root and passes limit 4; y.stl lies five below and is left
  // out without an error.
  EXPECT_EQ(*r, std::vector<fs::path>{d / "1/2/3/4/x.stl"});
  auto shallow = collect_model_files(d.path(), {0, 200});
  ASSERT_TRUE(shallow);
  EXPECT_TRUE(shallow->empty());
}

TEST(CollectModelFiles, FileLimit) {
  TempDir d;
  for (int i = 0; i < 200; ++i) write_file(d / fmt::format("m{:03}.stl", i), "");
  auto full = collect_model_files(d.path(), {4, 200});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 200u);
  write_file(d / "sub/extra.stl", "");
  // The 201st file, one folder down, turns the whole result into an error rather than a list cut
  // to 200.
  auto over = collect_model_files(d.path(), {4, 200});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "model files exceeds limit 200");
}

TEST(CollectModelFiles, LinksAreNeitherFollowedNorCounted) {
  TempDir d, outside;
  write_file(outside / "in.stl", "");
  write_file(d / "real.stl", "");
  fs::create_directory_symlink(outside.path(), d / "linked_dir");
  fs::create_symlink(outside / "in.stl", d / "linked.stl");
  auto r = collect_model_files(d.path(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<fs::path>{d / "real.stl"});
}

TEST(CollectModelFiles, MissingRootAndDeniedSubfolder) {
  TempDir d;
  auto missing = collect_model_files(d / "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "io: " + (d / "nope").string() + ": No such file or directory");
  ASSERT_NE(missing.error().as<IntakeError::Io>(), nullptr);
  EXPECT_EQ(missing.error().as<IntakeError::Io>()->code, std::errc::no_such_file_or_directory);

  // Root can read a folder whatever its mode, so x.stl would be listed and the last check would
  // fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write_file(d / "ok.stl", "");
  write_file(d / "locked/x.stl", "");
  fs::permissions(d / "locked", fs::perms::none);
  auto r = collect_model_files(d.path(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<fs::path>{d / "ok.stl"});
}

}  // namespace
}  // namespace model_intake
