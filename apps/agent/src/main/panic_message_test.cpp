/*
 * Checks the text overload with and without payload and location, then the exception overload with
 * real thrown values of four types.
 */
#include "main/panic_message.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

TEST(PanicMessage, PayloadAndLocation) {
  EXPECT_EQ(startup::panic_message(std::string_view("index 3 out of range"),
                                   std::string_view("src/a.cpp:10:5")),
            "panic: index 3 out of range at src/a.cpp:10:5");
  EXPECT_EQ(startup::panic_message(std::string_view("boom"), std::nullopt), "panic: boom");
  EXPECT_EQ(startup::panic_message(std::nullopt, std::string_view("f.cpp:1:1")),
            "panic: <non-string payload> at f.cpp:1:1");

  // Taking the payload by value turns "literal" into a const char*, the type the handler under
  // test catches. The returned exception_ptr keeps the thrown object alive after the handler ends.
  auto thrown = [](auto payload) {
    try {
      throw payload;  // NOLINT: the payloads are whatever a faulty job might throw
    } catch (...) {
      return std::current_exception();
    }
  };
  EXPECT_EQ(startup::panic_message(thrown(std::runtime_error("bad state")), "x.cpp:2:3"),
            "panic: bad state at x.cpp:2:3");
  EXPECT_EQ(startup::panic_message(thrown(std::string("owned")), std::nullopt), "panic: owned");
  EXPECT_EQ(startup::panic_message(thrown("literal"), std::nullopt), "panic: literal");
  // An int is neither text nor a std::exception, so the marker appears.
  EXPECT_EQ(startup::panic_message(thrown(42), "y.cpp:4:1"),
            "panic: <non-string payload> at y.cpp:4:1");
}

}  // namespace
