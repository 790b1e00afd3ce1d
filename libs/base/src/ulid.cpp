/*
 * Makes 26-character ids that sort as text in the order one generator handed them out, and checks
 * the form of such ids. The generator updates its last time and random part under a mutex, then
 * encodes local copies outside the lock.
 */
#include "base/ulid.hpp"

#include <chrono>

#include "base/random.hpp"

namespace base {
namespace {

// The characters ascend in ASCII, so comparing two ids as text compares their numbers.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::string UlidGenerator::next() { return next(now_ms()); }

std::string UlidGenerator::next(std::uint64_t unix_ms) {
  // Only the low 48 bits of the time fit the layout.
  unix_ms &= (std::uint64_t{1} << 48) - 1;
  std::uint64_t ms, hi, lo;
  {
    std::lock_guard lock(mutex_);
    if (have_last_ && unix_ms <= last_ms_) {
      // Same millisecond, or the clock went back: keep the order by counting up.
      ++random_lo_;
      if (random_lo_ == 0) {
        random_hi_ = (random_hi_ + 1) & 0xFFFF;
        if (random_hi_ == 0) ++last_ms_;  // 80 bits exhausted: borrow the next millisecond
      }
    } else {
      std::uint8_t bytes[10];
      random_bytes(bytes);
      random_hi_ = (std::uint64_t{bytes[0]} << 8) | bytes[1];
      random_lo_ = 0;
      for (int i = 2; i < 10; ++i) random_lo_ = (random_lo_ << 8) | bytes[i];
      last_ms_ = unix_ms;
      have_last_ = true;
    }
    ms = last_ms_;
    hi = random_hi_;
    lo = random_lo_;
  }
  // 128 bits: 48 of time, 16 + 64 of randomness; 26 characters of 5 bits (the first has 3).
  std::string out(26, '0');
  unsigned __int128 value =
      (static_cast<unsigned __int128>(ms) << 80) | (static_cast<unsigned __int128>(hi) << 64) | lo;
  // Digits are filled from the right, five bits each; 26 of them could hold 130 bits, so the first
  // gets only the top 3.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(value & 0x1F)];
    value >>= 5;
  }
  return out;
}

std::string new_ulid() {
  static UlidGenerator generator;
  return generator.next();
}

bool is_ulid(std::string_view text) {
  // A first character past '7' would need more than 128 bits.
  if (text.size() != 26 || text[0] > '7') return false;
  for (char c : text) {
    if (std::string_view(kAlphabet).find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace base
