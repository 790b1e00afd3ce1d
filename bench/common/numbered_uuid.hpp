#pragma once
// Distinct, valid version-4 UUIDs for benchmark fixtures: a tag byte first, the number last.
#include <cstdint>

#include "record/uuid.hpp"

namespace bench {

inline record::Uuid numbered_uuid(std::uint8_t tag, std::uint32_t n) {
  record::Uuid u;
  u.bytes[0] = tag;
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  return u;
}

}  // namespace bench
