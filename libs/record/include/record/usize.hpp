#pragma once
// A count of things: it takes every unsigned 64-bit value, as std::uint64_t does, but its
// reading messages name it "usize" ("invalid value: integer `-1`, expected usize"), the name
// the cloud's replies give their counts.
#include <cstdint>

namespace record {

struct USize {
  std::uint64_t value = 0;
  friend bool operator==(const USize&, const USize&) = default;
};

}  // namespace record
