/*
 * Turns number texts into values without regard to the process locale. The float parsers share one
 * template that lets from_chars do the work and asks strtod only for values out of range; the
 * integer parser counts digits itself.
 */
#include "numbers.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace model_intake::num {
namespace {

// from_chars takes no leading plus. "+5" becomes "5", while "+-5" and a lone "+" keep theirs and
// are refused.
std::string_view strip_plus(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '+' && s[1] != '-') s.remove_prefix(1);
  return s;
}

// strtod in the C locale, for the values from_chars reports as out of range.
double out_of_range_value(std::string_view s) {
  // Made once, on first use, and kept for the life of the process.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string copy(s);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
  s = strip_plus(s);
  if (s.empty()) return std::nullopt;
  F f{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  // Comes before the range check, so that "1e999x" is refused for its tail instead of being read
  // as an infinity.
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return static_cast<F>(out_of_range_value(s));
  if (ec != std::errc()) return std::nullopt;
  return f;
}

}  // namespace

std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }
std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v never nears the 64-bit limit however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace model_intake::num
