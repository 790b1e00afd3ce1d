#include "base/slice_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct TempHome {
  fs::path root;
  std::string old;
  bool had_old = false;
  TempHome() {
    char tmpl[] = "/tmp/slice-dir-test-XXXXXX";
    root = ::mkdtemp(tmpl);
    if (const char* o = std::getenv("TMPDIR")) {
      old = o;
      had_old = true;
    }
    ::setenv("TMPDIR", root.c_str(), 1);
  }
  ~TempHome() {
    if (had_old) ::setenv("TMPDIR", old.c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

TEST(SliceDir, CreatedPrivateAndReused) {
  TempHome home;
  auto dir = base::ensure_slice_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.root / "vantrel-slicer");
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(base::ensure_slice_dir());
}

TEST(SliceDir, RefusesLinkOpenFolderAndPlainFile) {
  TempHome home;
  auto dir = home.root / "vantrel-slicer";
  fs::create_directory(home.root / "elsewhere");
  fs::create_directory_symlink(home.root / "elsewhere", dir);
  auto r = base::ensure_slice_dir();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("symbolic link"), std::string::npos) << r.error();

  fs::remove(dir);
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  r = base::ensure_slice_dir();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("open to other users"), std::string::npos) << r.error();

  fs::remove(dir);
  { std::FILE* f = std::fopen(dir.c_str(), "w"); std::fclose(f); }
  r = base::ensure_slice_dir();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a folder"), std::string::npos) << r.error();
}

TEST(SliceDir, ExclusiveCreateRefusesExistingNameAndLink) {
  TempHome home;
  auto file = home.root / "job.gcode";
  auto fd = base::create_exclusive(file);
  ASSERT_TRUE(fd) << fd.error();
  ::close(*fd);
  EXPECT_FALSE(base::create_exclusive(file));
  auto link = home.root / "link.gcode";
  fs::create_symlink(home.root / "target.gcode", link);
  EXPECT_FALSE(base::create_exclusive(link));
  EXPECT_FALSE(fs::exists(home.root / "target.gcode"));
}

}  // namespace
