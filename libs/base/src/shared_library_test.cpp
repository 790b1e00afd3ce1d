/*
 * Checks open_library against the system's loader: a library that cannot be loaded, one that lacks
 * some functions, and one that has them all, with zlib as the real library.
 */
#include "base/shared_library.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SharedLibrary, FailuresNameTheLibraryAndTheReason) {
  void* compress = nullptr;
  void* absent_one = nullptr;
  void* absent_two = nullptr;
  struct Case {
    const char* soname;
    std::vector<base::LibrarySymbol> symbols;
    std::vector<std::string> expected_parts;
  };
  const Case cases[] = {
      {"libnot-installed.so.4",
       {{"compress", &compress}},
       {"the test library libnot-installed.so.4 could not be loaded: ", "libnot-installed.so.4"}},
      // Every missing function is named, those found are not.
      {"libz.so.1",
       {{"compress", &compress}, {"absent_one", &absent_one}, {"absent_two", &absent_two}},
       {"the test library libz.so.1 lacks absent_one, absent_two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto opened = base::open_library(c.soname, "test library", c.symbols);
    ASSERT_FALSE(opened.has_value());
    // Parts are searched for, not the whole message compared, because the text after the colon
    // comes from dlerror and its wording is the loader's.
    for (const auto& part : c.expected_parts) {
      EXPECT_NE(opened.error().find(part), std::string::npos) << opened.error();
    }
    // In the first case no symbol is looked up; in the second compress is found, so only the two
    // absent names are listed.
    EXPECT_EQ(opened.error().find("compress"), std::string::npos) << opened.error();
  }
}

TEST(SharedLibrary, ResolvesEveryFunction) {
  void* compress = nullptr;
  void* uncompress = nullptr;
  ASSERT_TRUE(base::open_library(
      "libz.so.1", "test library",
      std::vector<base::LibrarySymbol>{{"compress", &compress}, {"uncompress", &uncompress}}));
  EXPECT_NE(compress, nullptr);
  EXPECT_NE(uncompress, nullptr);
}

}  // namespace
