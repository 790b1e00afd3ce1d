/*
 * Checks that context added while an exception passes through several catch blocks comes out in
 * order, outermost first, in every text form, and that a typed exception can still be found
 * beneath such context.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

struct Coded : base::CodedError {
  int rpc_code() const noexcept override { return -32017; }
  const char* what() const noexcept override { return "locked"; }
};

std::exception_ptr nested() {
  try {
    try {
      try {
        // This one call adds two links, the context and the std::system_error under it, so three
        // layers of code give four entries in the chain.
        throw base::system_error("opening /x", ENOENT);
      } catch (...) {
        base::throw_with_context("reading config");
      }
    } catch (...) {
      base::throw_with_context("starting");
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Error, ChainAndReport) {
  auto failure = nested();
  EXPECT_EQ(base::chain(failure),
            (std::vector<std::string>{"starting", "reading config", "opening /x",
                                      "No such file or directory"}));
  EXPECT_EQ(base::message_of(failure), "starting");
  EXPECT_EQ(base::report(failure),
            "Error: starting\n\nCaused by:\n    reading config\n    opening /x\n"
            "    No such file or directory");
  EXPECT_EQ(base::chain_text(failure),
            "starting: reading config: opening /x: No such file or directory");
  // With no cause the report stops after its first line, without a "Caused by" section.
  EXPECT_EQ(base::report(std::make_exception_ptr(base::Error("plain"))), "Error: plain");
}

TEST(Error, FindsATypedCauseUnderContext) {
  try {
    try {
      throw Coded();
    } catch (...) {
      base::throw_with_context("saving preset");
    }
  } catch (const base::Error& e) {
    const base::CodedError* found = base::find_in_chain<base::CodedError>(e);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->rpc_code(), -32017);
    EXPECT_STREQ(found->what(), "locked");
    // A type that occurs nowhere in the chain gives null, not an exception.
    EXPECT_EQ(base::find_in_chain<std::system_error>(e), nullptr);
  }
}

}  // namespace
