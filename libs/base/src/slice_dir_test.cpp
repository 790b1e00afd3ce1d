#include "base/slice_dir.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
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
    if (had_old)
      ::setenv("TMPDIR", old.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

TEST(SliceDir, CreatedPrivateAndReused) {
  TempHome home;
  auto dir = base::ensure_slice_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.root / ("vantrel-slicer-" + std::to_string(::geteuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(base::ensure_slice_dir());
}

TEST(SliceDir, RefusesLinkOpenFolderAndPlainFile) {
  TempHome home;
  auto dir = base::slice_dir_path();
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
  {
    std::FILE* f = std::fopen(dir.c_str(), "w");
    std::fclose(f);
  }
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

// Sets a path's modification time (without following a link) `age` into the past.
void age_by(const fs::path& p, std::chrono::seconds age) {
  auto when = std::chrono::system_clock::now() - age;
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = std::chrono::system_clock::to_time_t(when);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ::lutimes(p.c_str(), tv);
}

TEST(SliceDir, SweepRemovesOldUnusedSlicesAndUnheldWorkFolders) {
  TempHome home;
  auto dir = base::ensure_slice_dir();
  ASSERT_TRUE(dir) << dir.error();
  const auto day = std::chrono::hours(24);
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    auto p = *dir / name;
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fclose(f);
    age_by(p, age);
    return p;
  };
  auto old_slice = make("job-01J0ABCDEFGHJKMNPQRSTVWXYZ.gcode", day * 2);
  auto old_send = make("job-01J0ABCDEFGHJKMNPQRSTVWXY0.send.gcode", day * 2);
  auto in_use = make("job-01J0ABCDEFGHJKMNPQRSTVWXY1.gcode", day * 2);
  auto young = make("job-01J0ABCDEFGHJKMNPQRSTVWXY2.gcode", std::chrono::hours(23));
  auto other = make("notes.gcode", day * 2);
  auto work = *dir / "daemon-AbC123";
  fs::create_directory(work);
  std::fclose(std::fopen((work / "out.gcode").c_str(), "w"));
  age_by(work, day * 2);
  // A work folder nobody holds is a killed run's, however young; one a live run holds stays,
  // however old (a long slice). Before, the age alone decided, and a killed run's folder stayed
  // a day.
  auto young_work = *dir / "daemon-XyZ789";
  fs::create_directory(young_work);
  auto held = base::HeldFolder::make(*dir, "daemon-");
  ASSERT_TRUE(held) << held.error();
  std::fclose(std::fopen((held->path() / "cube.stl").c_str(), "w"));
  age_by(held->path(), day * 2);
  // The agent's own folder of a job a crash cut short: the model it handed the daemon.
  auto job_files = *dir / "agent-QrS456";
  fs::create_directory(job_files);
  std::fclose(std::fopen((job_files / "cube.stl").c_str(), "w"));
  age_by(job_files, day * 2);
  // A link named like a slice is not followed, whatever it points at.
  auto target = home.root / "elsewhere.gcode";
  std::fclose(std::fopen(target.c_str(), "w"));
  auto link = *dir / "job-01J0ABCDEFGHJKMNPQRSTVWXY3.gcode";
  fs::create_symlink(target, link);
  age_by(link, day * 2);

  auto removed = base::sweep_slice_dir(*dir, std::chrono::system_clock::now() - day,
                                       [&](const fs::path& p) { return p == in_use; });
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> want = {work, young_work, job_files, old_send, old_slice};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto& kept : {in_use, young, other, held->path(), link, target}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  for (const auto& gone : want) EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;

  // Someone else's folder (here: one open to others) is not swept at all.
  ::chmod(dir->c_str(), 0755);
  auto left = make("job-01J0ABCDEFGHJKMNPQRSTVWXY4.gcode", day * 2);
  EXPECT_TRUE(base::sweep_slice_dir(*dir, std::chrono::system_clock::now(), [](const fs::path&) {
                return false;
              }).empty());
  EXPECT_TRUE(fs::exists(left));
}

// A slice with an output leaves the daemon's copy of its G-code in the slice folder until the
// output is written, linked into the agent's folder of the run meanwhile. A killed run's folder
// takes its copy with it; a copy whose name another file has taken since stays, as does the copy
// of a run that still holds its folder.
TEST(SliceDir, AKilledRunsFolderTakesTheCopyItClaimed) {
  TempHome home;
  auto dir = base::ensure_slice_dir();
  ASSERT_TRUE(dir) << dir.error();
  auto claim = [&](const fs::path& folder, const std::string& name) {
    std::fclose(std::fopen((*dir / name).c_str(), "w"));
    fs::create_hard_link(*dir / name, folder / name);
    return *dir / name;
  };
  const fs::path killed = *dir / "agent-Kil123";
  fs::create_directory(killed);
  const auto copy = claim(killed, "job-01J0ABCDEFGHJKMNPQRSTVWX10.gcode");
  const fs::path renamed = *dir / "agent-Ren456";
  fs::create_directory(renamed);
  const auto retaken = claim(renamed, "job-01J0ABCDEFGHJKMNPQRSTVWX11.gcode");
  fs::remove(retaken);
  std::fclose(std::fopen(retaken.c_str(), "w"));
  auto held = base::HeldFolder::make(*dir, "agent-");
  ASSERT_TRUE(held) << held.error();
  const auto live = claim(held->path(), "job-01J0ABCDEFGHJKMNPQRSTVWX12.gcode");

  auto removed = base::remove_unheld_work_folders(*dir);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{killed, renamed}));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(retaken));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(held->path() / live.filename()));
}

// Young slices alone grew the folder by some 94 MB an hour for a day. Past the size bound the
// oldest outputs go whatever their age; one in use stays and still counts, and what is not a
// slice output is neither counted nor removed.
TEST(SliceDir, SweepKeepsTheSlicesWithinTheSizeBoundOldestFirst) {
  TempHome home;
  auto dir = base::ensure_slice_dir();
  ASSERT_TRUE(dir) << dir.error();
  auto make = [&](const std::string& name, std::size_t bytes, std::chrono::seconds age) {
    auto p = *dir / name;
    fs::resize_file((std::fclose(std::fopen(p.c_str(), "w")), p), bytes);
    age_by(p, age);
    return p;
  };
  using std::chrono::minutes;
  const auto oldest = make("job-01J0ABCDEFGHJKMNPQRSTVWX01.gcode", 400, minutes(50));
  const auto used = make("job-01J0ABCDEFGHJKMNPQRSTVWX02.gcode", 400, minutes(40));
  const auto older = make("job-01J0ABCDEFGHJKMNPQRSTVWX03.send.gcode", 400, minutes(30));
  const auto newer = make("job-01J0ABCDEFGHJKMNPQRSTVWX04.gcode", 400, minutes(20));
  const auto newest = make("job-01J0ABCDEFGHJKMNPQRSTVWX05.gcode", 400, minutes(10));
  const auto notes = make("notes.gcode", 5000, minutes(60));
  const auto day_ago = std::chrono::system_clock::now() - std::chrono::hours(24);
  const auto in_use = [&](const fs::path& p) { return p == used; };
  // 2,000 bytes of slices against a bound of 1,000: the oldest free ones go until 800 remain.
  auto removed = base::sweep_slice_dir(*dir, day_ago, in_use, 1000);
  EXPECT_EQ(removed, (std::vector<fs::path>{oldest, older, newer}));
  for (const auto& kept : {used, newest, notes}) EXPECT_TRUE(fs::exists(kept)) << kept;
  // Within the bound nothing young goes.
  EXPECT_TRUE(base::sweep_slice_dir(*dir, day_ago, in_use, 1000).empty());
}

}  // namespace

namespace {

// A held folder is private, and gone with what it holds when its run removes it.
TEST(SliceDir, HeldFolderIsPrivateAndRemovedWhole) {
  TempHome home;
  auto dir = base::ensure_slice_dir();
  ASSERT_TRUE(dir) << dir.error();
  auto held = base::HeldFolder::make(*dir, "agent-");
  ASSERT_TRUE(held) << held.error();
  const fs::path path = held->path();
  EXPECT_EQ(path.parent_path(), *dir);
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("agent-[A-Za-z0-9]{6}")))
      << path;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::fclose(std::fopen((path / "m.stl").c_str(), "w"));
  held->remove();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
