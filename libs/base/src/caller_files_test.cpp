#include "base/caller_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/caller_destination.hpp"
#include "base/error.hpp"
#include "base/test_folder_testing.hpp"
#include "support/private_bind.hpp"

namespace fs = std::filesystem;

namespace {

class CallerFiles : public base::testing::TestFolder {
 protected:
  CallerFiles() : TestFolder("caller-files") {}
  static std::string refusal(const fs::path& p) {
    try {
      (void)base::CallerFile::open(p);
    } catch (const base::CallerFileError& e) {
      return e.what();
    }
    return "opened";
  }
};

// A FIFO without a writer would hold a blocking open for ever; the test ends at all only
// because the open does not wait.
TEST_F(CallerFiles, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const fs::path fifo = dir_ / "p.gcode";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.gcode");
  fs::create_symlink(fifo, dir_ / "link.gcode");
  const struct {
    fs::path path;
    std::string text;
  } cases[] = {
      {fifo, fifo.string() + ": not a regular file"},
      {dir_ / "link.gcode", (dir_ / "link.gcode").string() + ": not a regular file"},
      {dir_ / "folder.gcode", (dir_ / "folder.gcode").string() + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {dir_ / "missing.gcode", (dir_ / "missing.gcode").string() + ": No such file or directory"},
      {dir_ / "missing" / "a.gcode",
       (dir_ / "missing" / "a.gcode").string() + ": No such file or directory"},
      // The system would open the file named by the text before the NUL.
      {write("real.gcode", "G28\n").string() + std::string(1, '\0') + ".txt",
       (dir_ / "real.gcode").string() + "\\0.txt: Invalid argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.text) << c.path;
}

TEST_F(CallerFiles, ReadsHeadTailAndWhole) {
  std::string bytes(200000, 'a');
  bytes.replace(0, 5, "start");
  bytes.replace(bytes.size() - 3, 3, "end");
  const fs::path p = write("a.gcode", bytes);
  auto file = base::CallerFile::open(p);
  EXPECT_EQ(file.size(), bytes.size());
  EXPECT_EQ(file.read_head(5), "start");
  EXPECT_EQ(file.read_tail(3), "end");
  EXPECT_EQ(file.read_tail(1u << 20), bytes);
  EXPECT_EQ(file.read_all(), bytes);
  EXPECT_EQ(file.read_at(bytes.size() - 3, 10), "end");
  EXPECT_EQ(base::read_caller_file(p), bytes);
  EXPECT_EQ(base::read_caller_file(write("empty", "")), "");
}

// A folder's files are recognised by the open descriptor, whatever name reached them; a copy,
// though equal, is another file.
TEST_F(CallerFiles, AnOpenFileIsKnownAsOneOfAFoldersFilesByAnyName) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "keys");
  write("data/agent.endpoint", "{\"token\":\"t\"}");
  write("data/keys/salt.bin", "salt");
  fs::create_directories(dir_ / "out");
  fs::create_hard_link(data / "agent.endpoint", dir_ / "out" / "hard.gcode");
  fs::create_hard_link(data / "keys" / "salt.bin", dir_ / "out" / "salt.gcode");
  fs::create_symlink(data / "agent.endpoint", dir_ / "out" / "link.gcode");
  fs::copy_file(data / "agent.endpoint", dir_ / "out" / "copy.gcode");
  // A link inside the folder is not followed out of it.
  fs::create_symlink(dir_ / "out" / "copy.gcode", data / "outside.gcode");
  const struct {
    fs::path path;
    bool within;
  } cases[] = {
      {data / "agent.endpoint", true},      {dir_ / "out" / "hard.gcode", true},
      {dir_ / "out" / "salt.gcode", true},  {dir_ / "out" / "link.gcode", true},
      {dir_ / "out" / "copy.gcode", false},
  };
  for (const auto& c : cases) {
    auto file = base::CallerFile::open(c.path);
    EXPECT_EQ(base::is_file_within(file.fd(), data), c.within) << c.path;
  }
  auto file = base::CallerFile::open(data / "agent.endpoint");
  EXPECT_FALSE(base::is_file_within(file.fd(), dir_ / "missing"));
  // Folders too: the folder itself and one below it, not one beside it.
  for (const auto& [folder, within] :
       {std::pair{data, true}, std::pair{data / "keys", true}, std::pair{dir_ / "out", false}}) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(base::is_file_within(fd, data), within) << folder;
    ::close(fd);
  }
}

TEST_F(CallerFiles, DestinationsResolveLinksOfTheParentAndOfTheFile) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "sub");
  write("data/agent.db", "db");
  fs::create_directories(dir_ / "out");
  fs::create_directory_symlink(data, dir_ / "to-data");
  fs::create_symlink(data / "agent.db", dir_ / "out" / "db-link.gcode");
  fs::create_symlink(data / "new.db", dir_ / "out" / "dangling.gcode");
  write("out/old.gcode", "x");
  const fs::path canonical_data = base::canonical_folder(data);

  auto through_parent = base::resolve_destination(dir_ / "to-data" / "sub" / "a.gcode");
  EXPECT_TRUE(base::lies_within(through_parent.parent, canonical_data));
  EXPECT_FALSE(through_parent.existing);

  auto link = base::resolve_destination(dir_ / "out" / "db-link.gcode");
  EXPECT_FALSE(base::lies_within(link.parent, canonical_data));
  EXPECT_EQ(link.existing, canonical_data / "agent.db");

  auto dangling = base::resolve_destination(dir_ / "out" / "dangling.gcode");
  EXPECT_EQ(dangling.existing, canonical_data / "new.db");

  auto plain = base::resolve_destination(dir_ / "out" / "old.gcode");
  EXPECT_EQ(plain.existing, base::canonical_folder(dir_ / "out") / "old.gcode");

  EXPECT_FALSE(base::lies_within(canonical_data.parent_path() / "data2", canonical_data));
  EXPECT_TRUE(base::lies_within(canonical_data, canonical_data));

  fs::create_symlink("loop-b", dir_ / "out" / "loop-a");
  fs::create_symlink("loop-a", dir_ / "out" / "loop-b");
  const struct {
    fs::path path;
    std::string text;
  } failures[] = {
      {dir_ / "nowhere" / "a.gcode",
       "resolving " + (dir_ / "nowhere").string() + ": No such file or directory"},
      {dir_ / "out" / "loop-a",
       "resolving " + (dir_ / "out" / "loop-a").string() + ": Too many levels of symbolic links"},
      {(dir_ / "out" / "new.gcode").string() + std::string(1, '\0') + "x",
       "resolving " + (dir_ / "out" / "new.gcode").string() + "\\0x: Invalid argument"},
  };
  for (const auto& f : failures) {
    try {
      (void)base::resolve_destination(f.path);
      ADD_FAILURE() << "resolved " << f.path;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), f.text);
    }
  }
}

}  // namespace

namespace {

// Judged by the open file: whichever name reached it, a file of the folder is one of its own.
TEST_F(CallerFiles, AFolderKnowsItsFilesByTheOpenFileWhateverNameReachedThem) {
  const fs::path own = dir_ / "own";
  fs::create_directories(own / "keys");
  std::ofstream(own / "agent.db") << "db";
  std::ofstream(own / "keys" / "salt.bin") << "salt";
  fs::create_hard_link(own / "agent.db", dir_ / "hard.gcode");
  fs::create_hard_link(own / "keys" / "salt.bin", dir_ / "deep.gcode");
  fs::create_symlink(own / "agent.db", dir_ / "link.gcode");
  fs::copy_file(own / "agent.db", dir_ / "copy.gcode");
  // A file of the caller's own with two names, neither of them in the folder.
  write("mine.gcode", "G28\n");
  fs::create_hard_link(dir_ / "mine.gcode", dir_ / "mine-too.gcode");
  const std::pair<const char*, bool> cases[] = {
      {"own/agent.db", true}, {"hard.gcode", true},  {"deep.gcode", true},
      {"link.gcode", true},   {"copy.gcode", false}, {"mine.gcode", false},
  };
  for (const auto& [name, owned] : cases) {
    const auto file = base::CallerFile::open(dir_ / name);
    EXPECT_EQ(base::is_file_within(file.fd(), own), owned) << name;
  }
  const auto file = base::CallerFile::open(dir_ / "hard.gcode");
  EXPECT_FALSE(base::is_file_within(file.fd(), dir_ / "nowhere"));
}

}  // namespace

namespace {

// Through a second mount point of the folder (a bind mount, as of a home in a container) the
// kernel names the files by that mount point, and each has one name: only what the open file is
// tells it is one of the folder's own. Holds for a held destination folder as for a file to read.
TEST_F(CallerFiles, TheFoldersFilesAndFoldersAreKnownThroughASecondMountPoint) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "keys" / "deep");
  write("data/agent.endpoint", "{\"token\":\"t\"}");
  write("data/agent.db", "db");
  write("data/keys/salt.bin", "salt");
  write("mine.gcode", "G28\n");
  support::PrivateBind second(data, dir_ / "second");
  if (!second.refused().empty()) GTEST_SKIP() << second.refused();
  // A mount of a subfolder leads out through "..": its folders are known by themselves.
  support::PrivateBind keys(data / "keys", dir_ / "keys-too");
  if (!keys.refused().empty()) GTEST_SKIP() << keys.refused();

  const std::pair<const char*, bool> files[] = {
      {"second/agent.endpoint", true}, {"second/agent.db", true}, {"second/keys/salt.bin", true},
      {"keys-too/salt.bin", true},     {"mine.gcode", false},
  };
  for (const auto& [name, owned] : files) {
    const auto file = base::CallerFile::open(dir_ / name);
    EXPECT_EQ(base::is_file_within(file.fd(), data), owned) << name;
  }
  const std::pair<const char*, bool> folders[] = {
      {"second", true},        {"second/keys", true}, {"keys-too", true},
      {"keys-too/deep", true}, {"", false},
  };
  for (const auto& [name, owned] : folders) {
    const auto held = base::CallerDestination::open(dir_ / name / "out.gcode");
    EXPECT_EQ(held.lies_within(data), owned) << name;
  }

  // A link the caller swaps: what was opened is judged, whatever the name leads to next.
  fs::create_directories(dir_ / "out");
  fs::create_symlink(dir_ / "mine.gcode", dir_ / "out" / "swap.gcode");
  const auto before = base::CallerFile::open(dir_ / "out" / "swap.gcode");
  fs::remove(dir_ / "out" / "swap.gcode");
  fs::create_symlink(dir_ / "second" / "agent.endpoint", dir_ / "out" / "swap.gcode");
  const auto after = base::CallerFile::open(dir_ / "out" / "swap.gcode");
  EXPECT_FALSE(base::is_file_within(before.fd(), data));
  EXPECT_TRUE(base::is_file_within(after.fd(), data));

  // A destination's name that leads to one of the folder's files, and one that leads nowhere.
  const auto held = base::CallerDestination::open(dir_ / "out" / "swap.gcode");
  EXPECT_FALSE(held.lies_within(data));
  EXPECT_TRUE(held.names_a_file_within(data));
  EXPECT_FALSE(base::CallerDestination::open(dir_ / "out" / "new.gcode").names_a_file_within(data));
}

}  // namespace

namespace {

// Files of procfs and sysfs call themselves regular and of size 0, yet hold the process's
// environment and memory map or the kernel's state: none is read as a caller's file, and no
// caller's output is written into one of their folders.
TEST_F(CallerFiles, PseudoFileSystemsHoldNoCallerFiles) {
  for (const char* path : {"/proc/self/environ", "/proc/self/maps", "/proc/self/status",
                           "/proc/version", "/sys/kernel/uevent_seqnum", "/sys/power/state"}) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    EXPECT_EQ(refusal(path), std::string(path) + ": not a regular file");
  }
  for (const char* folder : {"/proc/self", "/proc", "/sys/kernel"}) {
    std::string text = "opened";
    try {
      (void)base::CallerDestination::open(fs::path(folder) / "out.gcode");
    } catch (const base::Error& e) {
      text = e.what();
    }
    EXPECT_EQ(text, "resolving " + std::string(folder) + ": a folder of a pseudo file system");
  }
  // A regular file of an ordinary volume still opens.
  EXPECT_EQ(refusal(write("mine.gcode", "G28\n")), "opened");
}

// An overlay shows the files of its layers under identities of its own: through one whose
// lower folder is the data folder, one whose layer lies in it, or with the data folder itself
// inside an overlay (a sandbox's home) and the caller naming the upper folder, the agent's files
// are reached under names and identities the plain walk never meets.
TEST_F(CallerFiles, OverlayViewsAndLayersOfTheDataFolderAreItsFiles) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "profiles" / "user");
  write("data/agent.endpoint", "{\"token\":\"t\"}");
  write("data/agent.db", "db");
  write("data/profiles/user/a.json", "{}");
  write("mine.gcode", "G28\n");
  auto view =
      support::PrivateBind::overlay(data, dir_ / "view-up", dir_ / "view-work", dir_ / "view");
  if (!view.refused().empty()) GTEST_SKIP() << view.refused();
  auto profiles = support::PrivateBind::overlay(data / "profiles", dir_ / "prof-up",
                                                dir_ / "prof-work", dir_ / "prof-view");
  if (!profiles.refused().empty()) GTEST_SKIP() << profiles.refused();
  // A home inside an overlay: the data folder is made through the merged view, so it lives in
  // the upper folder.
  fs::create_directories(dir_ / "home-lower");
  auto home = support::PrivateBind::overlay(dir_ / "home-lower", dir_ / "home-up",
                                            dir_ / "home-work", dir_ / "home");
  if (!home.refused().empty()) GTEST_SKIP() << home.refused();
  const fs::path boxed = dir_ / "home" / "share" / "agent";
  fs::create_directories(boxed / "profiles" / "user" / "filament");
  write("home/share/agent/agent.db", "db");
  write("home/other.gcode", "G28\n");

  const base::OwnFiles own = base::OwnFiles::learn(data);
  const base::OwnFiles boxed_own = base::OwnFiles::learn(boxed);
  const struct {
    const base::OwnFiles* own;
    const char* name;
    bool held;
  } files[] = {
      {&own, "view/agent.endpoint", true},
      {&own, "view/agent.db", true},
      {&own, "view/profiles/user/a.json", true},
      {&own, "prof-view/user/a.json", true},
      {&own, "mine.gcode", false},
      {&boxed_own, "home-up/share/agent/agent.db", true},
      {&boxed_own, "home/share/agent/agent.db", true},
      {&boxed_own, "home-up/other.gcode", false},
      {&boxed_own, "home/other.gcode", false},
  };
  for (const auto& c : files) {
    const auto file = base::CallerFile::open(dir_ / c.name);
    EXPECT_EQ(c.own->holds(file.fd()), c.held) << c.name;
    if (c.own == &own) {
      EXPECT_EQ(base::is_file_within(file.fd(), data), c.held) << c.name;
    }
  }
  const struct {
    const fs::path* folder;
    const char* name;
    bool held;
  } folders[] = {
      {&data, "view", true},
      {&data, "view/profiles/user", true},
      {&data, "prof-view", true},
      {&data, "", false},
      {&boxed, "home-up/share/agent/profiles/user/filament", true},
      {&boxed, "home-up/share/agent", true},
      {&boxed, "home-up", false},
      {&boxed, "home", false},
  };
  for (const auto& c : folders) {
    const auto held = base::CallerDestination::open(dir_ / c.name / "planted.json");
    EXPECT_EQ(held.lies_within(*c.folder), c.held) << c.name;
  }
}

// Folders nested past the longest path the system takes are walked all the same, and the files
// listed after them are still known. On a small volume of the test's own, which lists a folder
// in the order its entries were made (or the reverse): a nested folder is met before the file
// either way.
TEST_F(CallerFiles, TheWalkReachesPastDeepFoldersAndTheFilesAfterThem) {
  auto volume = support::PrivateBind::small_volume(dir_ / "volume", 8 << 20);
  if (!volume.refused().empty()) GTEST_SKIP() << volume.refused();
  const fs::path data = dir_ / "volume" / "data";
  fs::create_directories(data);
  const auto nest = [&](const char* top) {
    int at = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string part(200, 'd');
    for (int depth = 0; depth < 30 && at >= 0; ++depth) {
      const char* name = depth == 0 ? top : part.c_str();
      ASSERT_EQ(::mkdirat(at, name, 0700), 0);
      const int next = ::openat(at, name, O_RDONLY | O_DIRECTORY);
      ::close(at);
      at = next;
    }
    if (at >= 0) ::close(at);
  };
  nest("first");
  write("volume/data/agent.endpoint", "{\"token\":\"t\"}");
  nest("last");
  // The deepest folder holds a file too.
  {
    int at = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string part(200, 'd');
    for (int depth = 0; depth < 30 && at >= 0; ++depth) {
      const int next = ::openat(at, depth == 0 ? "last" : part.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(at);
      at = next;
    }
    ASSERT_GE(at, 0);
    const int deep = ::openat(at, "deep.key", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(deep, 0);
    ::close(deep);
    ASSERT_EQ(::linkat(at, "deep.key", AT_FDCWD, (dir_ / "volume" / "deep.gcode").c_str(), 0), 0);
    ::close(at);
  }
  const auto file = base::CallerFile::open(data / "agent.endpoint");
  // Reached by another name, so that the kernel's own name of it does not settle it.
  fs::create_hard_link(data / "agent.endpoint", dir_ / "volume" / "elsewhere.gcode");
  const auto linked = base::CallerFile::open(dir_ / "volume" / "elsewhere.gcode");
  EXPECT_TRUE(base::is_file_within(file.fd(), data));
  EXPECT_TRUE(base::is_file_within(linked.fd(), data));
  const auto deep = base::CallerFile::open(dir_ / "volume" / "deep.gcode");
  EXPECT_TRUE(base::is_file_within(deep.fd(), data));
}

// A folder that vanishes while the walk goes on: listed as a folder, it no longer opens. Here the
// /proc folder of a process that has ended, bound at two names of the data folder on a small
// volume of the test's own (which lists entries in the order they were made, or the reverse):
// one of them is met before the file either way. Before, the walk gave up at the first, and
// the file reached by another name was cleared.
TEST_F(CallerFiles, TheWalkGoesOnPastAFolderThatNoLongerOpens) {
  auto volume = support::PrivateBind::small_volume(dir_ / "volume", 8 << 20);
  if (!volume.refused().empty()) GTEST_SKIP() << volume.refused();
  const fs::path data = dir_ / "volume" / "data";
  fs::create_directories(data);
  std::vector<fs::path> mounts;
  const auto vanished = [&](const char* name) {
    fs::create_directories(data / name);
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    const std::string proc = "/proc/" + std::to_string(child);
    const bool bound = ::mount(proc.c_str(), (data / name).c_str(), nullptr, MS_BIND, nullptr) == 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (bound) mounts.push_back(data / name);
    return bound;
  };
  if (!vanished("first")) GTEST_SKIP() << "cannot bind a folder of /proc";
  write("volume/data/agent.endpoint", "{\"token\":\"t\"}");
  ASSERT_TRUE(vanished("last"));
  ASSERT_LT(::open((data / "first").c_str(), O_RDONLY | O_DIRECTORY), 0);
  fs::create_hard_link(data / "agent.endpoint", dir_ / "volume" / "elsewhere.gcode");
  const auto linked = base::CallerFile::open(dir_ / "volume" / "elsewhere.gcode");
  EXPECT_TRUE(base::is_file_within(linked.fd(), data));
  for (const auto& at : mounts) ::umount2(at.c_str(), MNT_DETACH);
}

// The walk ends at once when the agent stops: a stop never waits for a large data folder.
TEST_F(CallerFiles, LearningTheDataFolderEndsWhenTheAgentStops) {
  for (int i = 0; i < 600; ++i) write("f" + std::to_string(i), "");
  std::atomic<bool> stop{false};
  EXPECT_EQ(base::OwnFiles::learn(dir_, &stop).entries(), 601u);
  stop = true;
  EXPECT_THROW((void)base::OwnFiles::learn(dir_, &stop), base::OwnFilesStopped);
}

}  // namespace
