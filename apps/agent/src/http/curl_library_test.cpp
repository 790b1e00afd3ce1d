/*
 * Covers the real library through library(), and a failed open through load().
 */
#include "http/curl_library.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CurlLibraryTest, TheAgentsLibraryOpensWithEveryFunction) {
  const auto& lib = http::curl::library();
  ASSERT_TRUE(lib.has_value()) << lib.error();
  EXPECT_NE(lib->easy_init, nullptr);
  // The last name in the function list, as a sample of its far end.
  EXPECT_NE(lib->mime_free, nullptr);
}

TEST(CurlLibraryTest, AMissingLibraryIsNamedAsTheHttpLibrary) {
  // Calls load() directly, leaving the result cached by library() alone.
  auto lib = http::curl::load("libcurl-not-installed.so.4");
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error(),
            "the HTTP library libcurl-not-installed.so.4 could not be loaded: "
            "libcurl-not-installed.so.4: cannot open shared object file: No such file or "
            "directory");
}

}  // namespace
