/*
 * Cuts UTF-8 texts by walking a byte index forward one code point at a time, so that a cut never
 * lands inside a character.
 */
#include "assistant/turn/text.hpp"

#include "base/utf8.hpp"

namespace assistant::turn {

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t c = 0; c < n && i < text.size(); ++c) base::next_code_point(text, i);
  return std::string(text.substr(0, i));
}

std::string last_chars(std::string_view text, std::size_t n) {
  const std::size_t total = base::count_code_points(text);
  // Also keeps the unsigned total - n below from wrapping round.
  if (total <= n) return std::string(text);
  std::size_t i = 0;
  for (std::size_t c = 0; c < total - n; ++c) base::next_code_point(text, i);
  return std::string(text.substr(i));
}

}  // namespace assistant::turn
