#pragma once
// Instants in UTC with nanoseconds, and their RFC 3339 text.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace record {

struct DateTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0..999'999'999

  static DateTime now();
  static DateTime from_time_point(std::chrono::system_clock::time_point at);
  std::chrono::system_clock::time_point time_point() const;
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0) {
    return DateTime{seconds, nanos};
  }
  static DateTime from_unix_millis(std::int64_t ms);
  std::int64_t unix_millis() const;

  // RFC 3339 with any offset ("Z", "z" or +hh:mm / -hh:mm); "T", "t" or a space between date
  // and time; a fraction of any length. Held in UTC. The error is one of the fault texts:
  // "input is out of range", "no possible date and time matching input", "input is not enough
  // for unique date and time", "input contains invalid characters", "premature end of input",
  // "trailing input", "bad or unsupported format string".
  static std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

  enum class Fraction : std::uint8_t {
    Auto,    // none when zero, else 3, 6 or 9 digits, the fewest that hold it exactly
    None,    // seconds only (truncated)
    Millis,  // exactly 3 digits
    Micros,  // exactly 6
    Nanos,   // exactly 9
  };
  // "2024-05-01T10:00:00.250Z"; with use_z false the offset is written "+00:00".
  std::string to_rfc3339(Fraction fraction = Fraction::Auto, bool use_z = true) const;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

}  // namespace record
