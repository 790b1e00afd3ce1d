#pragma once
// UUIDs: read in four text forms, written lower-case and hyphenated.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace record {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 32 hex digits; 8-4-4-4-12 with hyphens; the same in braces; or after "urn:uuid:". Hex
  // digits in either case. The error is the fault text that follows "UUID parsing failed: ",
  // e.g. "invalid character: found `x` at 3" (counting from 1 in the whole text).
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // A random version-4 UUID.
  static Uuid v4();
  // A version-7 UUID: Unix milliseconds, then a counter that keeps UUIDs made in the same
  // millisecond by this process in increasing order, then random bits.
  static Uuid v7();

  bool is_nil() const;
  int version() const { return bytes[6] >> 4; }
  // 36 characters, lower-case, 8-4-4-4-12.
  std::string to_string() const;
  // 32 lower-case hex digits.
  std::string to_simple() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace record
