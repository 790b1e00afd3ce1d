#pragma once
// ASCII white space for the readers of machine text (G-code, STL, HTTP headers, command lines,
// environment values). Readers differ in what they count as space, and that is behaviour: each
// names its set rather than writing the test again. Unicode white space is base/utf8.hpp's.
#include <cstdint>
#include <string_view>

namespace base {

// A set of ASCII bytes, tested in one step.
class AsciiSet {
 public:
  constexpr explicit AsciiSet(std::string_view bytes) {
    for (char c : bytes) bits_[static_cast<unsigned char>(c) >> 6] |= std::uint64_t{1} << (c & 63);
  }
  constexpr bool contains(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return u < 128 && ((bits_[u >> 6] >> (u & 63)) & 1) != 0;
  }

 private:
  std::uint64_t bits_[2] = {0, 0};
};

// C's isspace in the "C" locale: space, \t, \n, \v, \f, \r.
inline constexpr AsciiSet kAsciiSpace{" \t\n\v\f\r"};
// Space and tab: the blanks of a line (HTTP's optional white space among others).
inline constexpr AsciiSet kAsciiBlank{" \t"};

constexpr bool is_ascii_space(char c) { return kAsciiSpace.contains(c); }

constexpr std::string_view trim_ascii_left(std::string_view s, AsciiSet set = kAsciiSpace) {
  while (!s.empty() && set.contains(s.front())) s.remove_prefix(1);
  return s;
}

constexpr std::string_view trim_ascii_right(std::string_view s, AsciiSet set = kAsciiSpace) {
  while (!s.empty() && set.contains(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view trim_ascii(std::string_view s, AsciiSet set = kAsciiSpace) {
  return trim_ascii_right(trim_ascii_left(s, set), set);
}

}  // namespace base
