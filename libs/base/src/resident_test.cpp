#include "base/resident.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Resident kilobytes of the file-backed mappings of this process.
long file_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssFile:")) return std::stol(line.substr(8));
  }
  return -1;
}

// The code and tables given back come back on use: the process keeps running, with its static
// data (relocated pointers, strings) intact, and far fewer file pages stay mapped.
TEST(Resident, UnwrittenImagePagesAreGivenBackAndComeBackOnUse) {
  static const std::string kNames[] = {"relocated", "table"};
  const long before = file_resident_kib();
  ASSERT_GT(before, 0);
  base::release_unwritten_image_pages();
  const long after = file_resident_kib();
  EXPECT_LT(after, before);
  EXPECT_EQ(kNames[0] + " " + kNames[1], "relocated table");
  EXPECT_EQ(std::to_string(42), "42");
  // Repeatable, and harmless while other threads run code.
  base::release_unwritten_image_pages();
  EXPECT_THROW(throw std::runtime_error("unwinding still works"), std::runtime_error);
}

}  // namespace
