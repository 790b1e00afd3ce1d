#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdlib>

#include "platform/console_interrupt.hpp"
#include "platform/data_dir.hpp"
#include "platform/process.hpp"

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

}  // namespace
