#include "base/read_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/test_folder_testing.hpp"

namespace fs = std::filesystem;

namespace {

class ReadRegularFile : public base::testing::TestFolder {
 protected:
  ReadRegularFile() : TestFolder("read-file") {}
  // The bytes read, or "error: " and the error's message.
  static std::string outcome(const fs::path& p, std::uint64_t limit) {
    try {
      return base::read_regular_file(p, limit);
    } catch (const std::system_error& e) {
      return "error: " + e.code().message();
    }
  }
};

// Each of these would hang a blocking reader or read it without end; the test ends at all only
// because nothing waits and nothing is read past the limit.
TEST_F(ReadRegularFile, ReadsOnlyARegularFileUpToItsLimit) {
  const fs::path fifo = dir_ / "prefs.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "fifo-link");
  fs::create_symlink("/dev/zero", dir_ / "zero-link");
  fs::create_directories(dir_ / "folder");
  const std::string kib(1024, 'x');
  const struct {
    fs::path path;
    std::uint64_t limit;
    std::string outcome;
  } cases[] = {
      {write("small", "{}"), 4096, "{}"},
      {write("empty", ""), 4096, ""},
      {write("at-limit", kib), 1024, kib},
      {write("over-kib", kib + "y"), 1024, "error: larger than 1 KiB"},
      {write("over-mib", std::string(1024 * 1024 + 1, 'x')), 1024 * 1024,
       "error: larger than 1 MiB"},
      {write("over-bytes", "abcd"), 3, "error: larger than 3 bytes"},
      {fifo, 4096, "error: not a regular file"},
      {dir_ / "fifo-link", 4096, "error: not a regular file"},
      {dir_ / "zero-link", 4096, "error: not a regular file"},
      {"/dev/zero", 4096, "error: not a regular file"},
      {dir_ / "folder", 4096, "error: Is a directory"},
      {dir_ / "missing", 4096, "error: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.path, c.limit), c.outcome) << c.path;
}

// Callers tell a missing file (made anew) from one that cannot be read by the code alone.
TEST_F(ReadRegularFile, KeepsTheErrorCodesCallersTellApart) {
  const auto code_of = [](const fs::path& p, std::uint64_t limit) {
    try {
      (void)base::read_regular_file(p, limit);
    } catch (const std::system_error& e) {
      return e.code();
    }
    return std::error_code();
  };
  EXPECT_EQ(code_of(dir_ / "missing", 16), std::errc::no_such_file_or_directory);
  const auto too_large = code_of(write("big", "0123456789"), 8);
  EXPECT_EQ(too_large, std::errc::file_too_large);
  EXPECT_NE(too_large, std::errc::no_such_file_or_directory);
  EXPECT_EQ(too_large, base::file_larger_than(8));
}

}  // namespace
