#include "base/sha256.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

// The standard's own vectors, whole and given in pieces that cut the 64-byte blocks anywhere.
TEST(Sha256, MatchesTheStandardVectorsWholeAndInPieces) {
  const struct {
    std::string text;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.text), c.hex);
    Sha256 pieces;
    for (std::size_t at = 0; at < c.text.size(); at += 7) {
      ASSERT_TRUE(pieces.update(std::string_view(c.text).substr(at, 7)));
    }
    EXPECT_EQ(pieces.finish_hex(), c.hex);
  }
}

}  // namespace
}  // namespace base
