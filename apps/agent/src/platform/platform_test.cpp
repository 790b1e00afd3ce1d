#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/child_process.hpp"
#include "platform/console_interrupt.hpp"
#include "platform/data_dir.hpp"
#include "platform/data_folder_lock.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace {

struct EnvGuard {
  EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Platform, UserDataFolderFollowsXdgThenHome) {
  EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(platform::user_data_folder(), std::filesystem::path("/srv/data"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  EXPECT_EQ(platform::user_data_folder(), std::filesystem::path("/home/someone/.local/share"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(platform::user_data_folder(), std::filesystem::path("/home/someone/.local/share"));
}

TEST(Platform, ExecutablePathIsThisTest) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "agent_platform_tests");
  EXPECT_EQ(platform::current_pid(), static_cast<std::uint32_t>(::getpid()));
}

TEST(Platform, ConsoleInterruptSeesSigterm) {
  boost::asio::io_context io;
  platform::ConsoleInterrupt interrupt(io);
  int seen = -1;
  interrupt.async_wait([&](int s) { seen = s; });
  std::raise(SIGTERM);
  io.run();
  EXPECT_EQ(seen, SIGTERM);
}

// A submission folder a live handle holds survives another start's clean-up; one whose process
// died (no lock) goes, and nothing that is not such a folder is touched.
TEST(Platform, AbandonedSubmissionFoldersGoAndHeldOnesStay) {
  namespace fs = std::filesystem;
  char base_pattern[] = "/tmp/platform-test-XXXXXX";
  ASSERT_NE(::mkdtemp(base_pattern), nullptr);
  const fs::path root = base_pattern;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", root.c_str(), 1);
  {
    platform::TempFolder live = platform::TempFolder::create();
    const fs::path live_file = live.write_new_file("a.gcode", "G28\n");
    const fs::path dir = platform::user_temp_dir();
    EXPECT_EQ(dir, platform::user_temp_dir_path());
    EXPECT_EQ(live.path().parent_path(), dir);
    for (const char* name : {"submit-Ab3dE9", "submit-000000"}) {
      fs::create_directories(dir / name / "inner");
      std::ofstream(dir / name / "inner" / "x.gcode") << "G1\n";
    }
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.gcode") << "G1\n";
    fs::create_directory_symlink(elsewhere, dir / "submit-linked");
    fs::create_directories(dir / "submit-toolong1");
    fs::create_directories(dir / "other-Ab3dE9");
    std::ofstream(dir / "submit-AAAAAA") << "a file";

    EXPECT_EQ(platform::remove_abandoned_folders(dir), 2u);
    EXPECT_FALSE(fs::exists(dir / "submit-Ab3dE9"));
    EXPECT_FALSE(fs::exists(dir / "submit-000000"));
    EXPECT_TRUE(fs::exists(live_file));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.gcode"));
    EXPECT_TRUE(fs::is_symlink(dir / "submit-linked"));
    EXPECT_TRUE(fs::exists(dir / "submit-toolong1"));
    EXPECT_TRUE(fs::exists(dir / "other-Ab3dE9"));
    EXPECT_TRUE(fs::is_regular_file(dir / "submit-AAAAAA"));

    // Moved, the handle keeps its lock; gone, it leaves nothing for the next clean-up.
    platform::TempFolder moved = std::move(live);
    EXPECT_EQ(platform::remove_abandoned_folders(dir), 0u);
    EXPECT_TRUE(fs::exists(live_file));
    moved.remove();
    EXPECT_FALSE(fs::exists(live_file.parent_path()));
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(root);
}

}  // namespace

// A second holder is refused while the first holds the folder, and named; the lock is free again
// once the first lets go, and its file stays.
// The name of an inline G-code file is a caller's: a failure quotes it as every caller value is,
// not by the kilobyte.
TEST(Platform, ANewFilesNameIsQuotedShortInItsFailure) {
  platform::TempFolder folder = platform::TempFolder::create();
  const std::string name(2000, 'n');
  try {
    folder.write_new_file(name, "G28\n");
    ADD_FAILURE() << "a name of 2000 bytes was created";
  } catch (const std::exception& e) {
    EXPECT_EQ(base::chain_text(e),
              "creating " + (folder.path() / (std::string(256, 'n') + "\u2026")).string() +
                  ": File name too long");
  }
  folder.remove();
}

TEST(Platform, DataFolderLockIsOneHolderAtATime) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("data-folder-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto first = platform::DataFolderLock::take(dir);
    try {
      (void)platform::DataFolderLock::take(dir);
      ADD_FAILURE() << "taken twice";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "the data folder " + dir.string() +
                                           " is in use by another agent (process id " +
                                           std::to_string(::getpid()) + ")");
    }
  }
  EXPECT_NO_THROW((void)platform::DataFolderLock::take(dir));
  EXPECT_TRUE(std::filesystem::exists(dir / "agent.lock"));
  std::filesystem::remove_all(dir);
}

namespace child_process_test {

// The descriptors (and what /proc links each to) the reporting child was started with.
std::map<int, std::string> reported(const std::filesystem::path& file) {
  std::map<int, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) out[std::stoi(line)] = line.substr(space + 1);
  }
  return out;
}

std::string link_of(int fd) {
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

std::vector<std::string> environment_with(const std::string& entry) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(entry);
  return env;
}

// Descriptors this process left open without close-on-exec (a socket, a pipe, a file) never
// reach the child; the streams it is given do, each where it was asked for, the starter's own
// standard output given as the child's error among them.
TEST(ChildProcess, AChildHoldsOnlyTheStreamsItIsGiven) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("child-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto report = dir / "report";
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const int file = ::open((dir / "open").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(socket, 0);
  ASSERT_GE(file, 0);
  const auto env = environment_with("FD_REPORT=" + report.string());

  struct Case {
    const char* name;
    platform::ChildSpec spec;
    std::map<int, std::string> expected;
  };
  const Case cases[] = {
      {"inherited streams",
       {.argv = {FD_REPORT_TESTING}, .env = env},
       {{0, link_of(0)}, {1, link_of(1)}, {2, link_of(2)}}},
      {"given streams",
       {.argv = {FD_REPORT_TESTING},
        .env = env,
        .in = platform::ChildStream::null(),
        .out = platform::ChildStream::descriptor(file),
        .err = platform::ChildStream::descriptor(STDOUT_FILENO)},
       {{0, "/dev/null"}, {1, (dir / "open").string()}, {2, link_of(1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(report);
    auto status = platform::run_child(c.spec);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(platform::exited_cleanly(*status));
    EXPECT_EQ(reported(report), c.expected);
  }
  ::close(socket);
  ::close(pipe[0]);
  ::close(pipe[1]);
  ::close(file);
  std::filesystem::remove_all(dir);
}

// A program found on PATH, its output read whole and its status kept; a program that is not
// there is the start's error.
TEST(ChildProcess, StatusOutputAndAMissingProgram) {
  auto printed = platform::run_child_reading_output({.argv = {"sh", "-c", "echo one; exit 3"}});
  ASSERT_TRUE(printed) << printed.error().message();
  EXPECT_EQ(printed->out, "one\n");
  EXPECT_TRUE(WIFEXITED(printed->status));
  EXPECT_EQ(WEXITSTATUS(printed->status), 3);
  EXPECT_FALSE(platform::exited_cleanly(printed->status));

  auto missing = platform::run_child({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
}

}  // namespace child_process_test
