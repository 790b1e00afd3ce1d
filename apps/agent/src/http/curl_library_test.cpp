#include "http/curl_library.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CurlLibraryTest, LoadFailuresNameTheLibraryAndTheReason) {
  struct Case {
    const char* soname;
    std::vector<std::string> expected_parts;
  };
  const Case cases[] = {
      {"libcurl-not-installed.so.4",
       {"the HTTP library libcurl-not-installed.so.4 could not be loaded: ",
        "libcurl-not-installed.so.4"}},
      // A library that is there but is not libcurl: every function is named as missing.
      {"libz.so.1",
       {"the HTTP library libz.so.1 lacks curl_global_init, curl_easy_init", "curl_mime_free"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto lib = http::curl::load(c.soname);
    ASSERT_FALSE(lib.has_value());
    for (const auto& part : c.expected_parts)
      EXPECT_NE(lib.error().find(part), std::string::npos) << lib.error();
  }
}

TEST(CurlLibraryTest, TheAgentsLibraryOpensWithEveryFunction) {
  const auto& lib = http::curl::library();
  ASSERT_TRUE(lib.has_value()) << lib.error();
  EXPECT_NE(lib->easy_init, nullptr);
  EXPECT_NE(lib->mime_free, nullptr);
}

}  // namespace
