#pragma once
// Bytes from the operating system's cryptographically secure random source, and hex text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Fills `out` from getrandom(2); throws base::Error if the source fails.
void random_bytes(std::span<std::uint8_t> out);

// Lower-case hexadecimal, two characters per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace base
