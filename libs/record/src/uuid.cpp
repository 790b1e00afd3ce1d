/*
 * Turns UUID text into 16 bytes and back, and makes new random (version 4) or time-ordered
 * (version 7) ids. Parsing picks a layout by the length of the text alone, and only a failed parse
 * pays for a second pass, fault(), that words the error. Both generators begin with 16 random
 * bytes and overwrite the bits the format fixes. The version 7 generator also keeps a clock value
 * and a counter that all threads share under a mutex.
 */
#include "record/uuid.hpp"

#include <chrono>
#include <mutex>
#include <random>

namespace record {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 2 * n characters without a bounds check, so the caller must have checked the length. On
// failure the bytes before the bad pair are already written; parse() then drops the whole Uuid.
bool parse_hex(std::string_view s, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    int hi = hex_digit(s[2 * i]);
    int lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "a5" gives 10 << 4 | 5 = 0xA5.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, Uuid& u) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  static constexpr std::size_t kStart[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kBytes[5] = {4, 2, 2, 2, 6};
  std::size_t at = 0;
  for (int g = 0; g < 5; ++g) {
    // The hyphens are skipped by position, so `at` runs 0, 4, 6, 8, 10 while the text offsets run
    // 0, 9, 14, 19, 24. A hyphen inside a group fails as a non-hex character.
    if (!parse_hex(s.substr(kStart[g], kBytes[g] * 2), u.bytes.data() + at, kBytes[g]))
      return false;
    at += kBytes[g];
  }
  return true;
}

// Why a text is no UUID: the first offending character, else the shape that is wrong.
std::string fault(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  // The size test comes first because front() and back() need a text that is not empty.
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.substr(0, 9) == "urn:uuid:") {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      // The lead byte gives the UTF-8 length, so the message quotes the whole character and not a
      // single byte of it. Positions are bytes from 1 in the full input: for "{g}" the `g` is
      // reported at 2.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return fmt::format("invalid character: found `{}` at {}", body.substr(i, len),
                         i + offset + 1);
    }
    if (c == '-') {
      // Only four positions are kept, but counting goes on so that the group count in the message
      // is right.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_digit(static_cast<char>(c)) < 0) {
      return fmt::format("invalid character: found `{}` at {}", static_cast<char>(c),
                         i + offset + 1);
    }
    i += len;
  }
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       input.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  static constexpr std::size_t kStart[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLen[5] = {8, 4, 4, 4, 12};
  for (int g = 0; g < 4; ++g) {
    // Groups are checked from the left, so every earlier hyphen is in place and the subtraction
    // cannot go below zero. A first hyphen at index 7 instead of 8 gives "group 0: expected 8,
    // found 7".
    if (bounds[g] != kStart[g + 1] - 1) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kLen[g],
                         bounds[g] - kStart[g]);
    }
  }
  return fmt::format("invalid group length in group 4: expected 12, found {}",
                     input.size() - kStart[4]);
}

void fill_random(std::uint8_t* p, std::size_t n) {
  // The kernel's generator, through std::random_device (getrandom on Linux).
  static thread_local std::random_device rd;
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t r = rd();
    // The second bound stops inside the last word when n is not a multiple of 4.
    for (std::size_t k = 0; k < 4 && i + k < n; ++k)
      p[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
}

}  // namespace

// The length cases also guarantee that the helpers index within the text. Hex digits may be of
// either case, but the "urn:uuid:" prefix must be lower case.
std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  Uuid u;
  bool ok = false;
  switch (text.size()) {
    case 32: ok = parse_hex(text, u.bytes.data(), 16); break;
    case 36: ok = parse_hyphenated(text, u); break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), u);
      break;
    case 45: ok = text.substr(0, 9) == "urn:uuid:" && parse_hyphenated(text.substr(9), u); break;
    default: break;
  }
  if (ok) return u;
  std::string f = fault(text);
  if (f.empty()) f = "failed to parse a UUID";
  return std::unexpected(std::move(f));
}

Uuid Uuid::v4() {
  Uuid u;
  fill_random(u.bytes.data(), 16);
  // The high four bits become the version and the top two bits of byte 8 the variant: 0xAB turns
  // into 0x4B, and 0xFF in byte 8 into 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

// Ids rise strictly within the process, in the order in which threads take the lock.
Uuid Uuid::v7() {
  static std::mutex mu;
  static std::uint64_t last_ms = 0;
  static std::uint64_t counter = 0;  // 42 bits: 12 in rand_a, 30 at the top of rand_b
  Uuid u;
  fill_random(u.bytes.data(), 16);
  std::uint64_t ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  {
    std::lock_guard lock(mu);
    if (ms > last_ms) {
      last_ms = ms;
      // Start low in the counter space so that many ids fit in one millisecond.
      counter = (static_cast<std::uint64_t>(u.bytes[6]) << 8 | u.bytes[7]) & 0x3FF;
      counter <<= 30;
    } else {
      // Reached in the same millisecond or when the clock has stepped back. The stored time is
      // used again and the counter alone keeps the order.
      ++counter;
      if (counter >> 42) {
        // When the 42 bits are used up, the time moves one millisecond ahead of the clock, so the
        // restarted counter still gives a larger id.
        ++last_ms;
        counter = 0;
      }
      ms = last_ms;
    }
    std::uint64_t c = counter;
    u.bytes[0] = static_cast<std::uint8_t>(ms >> 40);
    u.bytes[1] = static_cast<std::uint8_t>(ms >> 32);
    u.bytes[2] = static_cast<std::uint8_t>(ms >> 24);
    u.bytes[3] = static_cast<std::uint8_t>(ms >> 16);
    u.bytes[4] = static_cast<std::uint8_t>(ms >> 8);
    u.bytes[5] = static_cast<std::uint8_t>(ms);
    // The counter is laid out from its top bit down as 4, 8, 6 and 24 bits, around the version and
    // variant bits, so comparing bytes compares counters. Bytes 12 to 15 stay random.
    u.bytes[6] = static_cast<std::uint8_t>(0x70 | ((c >> 38) & 0x0F));
    u.bytes[7] = static_cast<std::uint8_t>(c >> 30);
    u.bytes[8] = static_cast<std::uint8_t>(0x80 | ((c >> 24) & 0x3F));
    u.bytes[9] = static_cast<std::uint8_t>(c >> 16);
    u.bytes[10] = static_cast<std::uint8_t>(c >> 8);
    u.bytes[11] = static_cast<std::uint8_t>(c);
  }
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b) return false;
  }
  return true;
}

std::string Uuid::to_simple() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (int i = 0; i < 16; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return s;
}

std::string Uuid::to_string() const {
  std::string h = to_simple();
  std::string s;
  s.reserve(36);
  s.append(h, 0, 8).append(1, '-').append(h, 8, 4).append(1, '-').append(h, 12, 4);
  s.append(1, '-').append(h, 16, 4).append(1, '-').append(h, 20, 12);
  return s;
}

}  // namespace record
