#pragma once
// A folder of one test's own under the system temporary folder, for the tests of the file helpers:
// named for the process and a count, there and empty when the test starts (or not there at all,
// for a test of what makes it), removed with everything in it when the test ends.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace base::testing {

class TestFolder : public ::testing::Test {
 protected:
  explicit TestFolder(std::string_view prefix, bool made = true) : prefix_(prefix), made_(made) {}

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("{}-{}-{}", prefix_, ::getpid(), counter_++);
    std::filesystem::remove_all(dir_);
    if (made_) std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // `bytes` as the file `name` in the folder; its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  // The file's bytes; empty when it cannot be read.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
  bool made_;
  static inline int counter_ = 0;
};

}  // namespace base::testing
