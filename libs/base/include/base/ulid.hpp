#pragma once
// ULIDs: 48-bit millisecond time and 80 random bits in 26 upper-case Crockford base-32
// characters. Monotonic: within one millisecond (or if the clock steps back) each new ULID is the
// previous one plus one, so ULIDs made by one process sort in the order they were made.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace base {

class UlidGenerator {
 public:
  // The next ULID for the given time.
  std::string next(std::uint64_t unix_ms);
  // The next ULID for the current time.
  std::string next();

 private:
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;
  std::uint64_t random_hi_ = 0;  // upper 16 of the 80 random bits
  std::uint64_t random_lo_ = 0;  // lower 64
  bool have_last_ = false;
};

// A ULID from the process-wide generator.
std::string new_ulid();

// Whether `text` is a 26-character ULID in canonical form (upper-case Crockford, first char <= 7).
bool is_ulid(std::string_view text);

}  // namespace base
