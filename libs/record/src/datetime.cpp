/*
 * Converts between calendar dates, clock time points, Unix milliseconds and RFC 3339 text, with an
 * instant held as whole seconds since 1970 in UTC plus nanoseconds. The nanoseconds count forward
 * from the second, even before 1970, so divisions of negative values are corrected to round down.
 * Text is consumed left to right by a small scanner, range-checked, then turned into a day count;
 * writing runs the inverse day calculation. An offset is applied while reading and not kept, so
 * output is in UTC.
 */
#include "record/datetime.hpp"

namespace record {
namespace {

// The tests compare four of these texts literally as parse errors, so rewording them changes
// visible behaviour.
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kNotEnough = "input is not enough for unique date and time";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the shifted year. 1970-01-01 becomes year 1969, era 4, day of era 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to land in the earlier
  // 400-year era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, gives (146096
  // - 100 + 4 - 1) / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the shifted year: January and February belong to the next civil year.
  y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table directly.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Eats a view from the front and keeps the reason for a failure in err. A failed number or ch
// leaves s as it was, and the viewed text must outlive the scanner.
struct Scanner {
  std::string_view s;
  std::string_view err;

  // min..max digits.
  bool number(std::size_t min, std::size_t max, std::int64_t& out) {
    // Length is tested before content, so "2x" read as four digits reports a short input, not a
    // bad character.
    if (s.size() < min) return fail(kTooShort);
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < max && i < s.size(); ++i) {
      char c = s[i];
      if (c < '0' || c > '9') {
        if (i < min) return fail(kInvalid);
        break;
      }
      n = n * 10 + (c - '0');
    }
    s.remove_prefix(i);
    out = n;
    return true;
  }
  bool ch(char c) {
    if (s.empty()) return fail(kTooShort);
    if (s[0] != c) return fail(kInvalid);
    s.remove_prefix(1);
    return true;
  }
  bool fail(std::string_view e) {
    err = e;
    return false;
  }
};

}  // namespace

DateTime DateTime::now() { return from_time_point(std::chrono::system_clock::now()); }

DateTime DateTime::from_time_point(std::chrono::system_clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t r = ns % 1'000'000'000;
  // The remainder takes the sign of the dividend: -1 ns gives s = 0 and r = -1, corrected here to
  // -1 s and 999999999 ns.
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return DateTime{s, static_cast<std::uint32_t>(r)};
}

DateTime DateTime::from_unix_millis(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  std::int64_t r = ms % 1000;
  if (r < 0) {
    r += 1000;
    --s;
  }
  return DateTime{s, static_cast<std::uint32_t>(r * 1'000'000)};
}

std::chrono::system_clock::time_point DateTime::time_point() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Drops digits below a millisecond, which rounds to the earlier one: -1 s with 999500000 ns gives
// -1000 + 999 = -1.
std::int64_t DateTime::unix_millis() const { return seconds * 1000 + nanos / 1'000'000; }

// Syntax is checked before the date and time ranges, so "2024-13-01" reports a premature end
// rather than the bad month.
std::expected<DateTime, std::string> DateTime::parse_rfc3339(std::string_view text) {
  Scanner sc{text, {}};
  auto fail = [&] { return std::unexpected(std::string(sc.err)); };
  std::int64_t year, month, day, hour, minute, second, nano = 0;
  if (!sc.number(4, 4, year) || !sc.ch('-') || !sc.number(2, 2, month) || !sc.ch('-') ||
      !sc.number(2, 2, day)) {
    return fail();
  }
  if (sc.s.empty()) return std::unexpected(std::string(kTooShort));
  if (sc.s[0] != 'T' && sc.s[0] != 't' && sc.s[0] != ' ')
    return std::unexpected(std::string(kInvalid));
  sc.s.remove_prefix(1);
  if (!sc.number(2, 2, hour) || !sc.ch(':') || !sc.number(2, 2, minute) || !sc.ch(':') ||
      !sc.number(2, 2, second)) {
    return fail();
  }
  if (!sc.s.empty() && sc.s[0] == '.') {
    sc.s.remove_prefix(1);
    // The drop in length tells how many digits were read. For ".25" that is 2, so 25 * 10000000 =
    // 250000000 ns. Digits past the ninth are skipped without rounding.
    std::size_t before = sc.s.size();
    if (!sc.number(1, 9, nano)) return fail();
    static constexpr std::int64_t kScale[10] = {0,     100000000, 10000000, 1000000, 100000,
                                                10000, 1000,      100,      10,      1};
    nano *= kScale[before - sc.s.size()];
    while (!sc.s.empty() && sc.s[0] >= '0' && sc.s[0] <= '9') sc.s.remove_prefix(1);
  }
  std::int64_t offset = 0;
  if (sc.s.empty()) return std::unexpected(std::string(kTooShort));
  char c = sc.s[0];
  if (c == 'Z' || c == 'z') {
    sc.s.remove_prefix(1);
  } else if (c == '+' || c == '-') {
    bool negative = c == '-';
    sc.s.remove_prefix(1);
    if (sc.s.size() < 2) return std::unexpected(std::string(kTooShort));
    if (sc.s[0] < '0' || sc.s[0] > '9' || sc.s[1] < '0' || sc.s[1] > '9') {
      return std::unexpected(std::string(kInvalid));
    }
    std::int64_t hours = (sc.s[0] - '0') * 10 + (sc.s[1] - '0');
    sc.s.remove_prefix(2);
    // The colon is optional, so "+0200" and "+02:00" mean the same.
    if (!sc.s.empty() && sc.s[0] == ':') sc.s.remove_prefix(1);
    if (sc.s.size() < 2) return std::unexpected(std::string(kTooShort));
    char m1 = sc.s[0], m2 = sc.s[1];
    // Must precede the digit check below, which would report minutes 60 to 99 as invalid
    // characters.
    if (m1 >= '6' && m1 <= '9' && m2 >= '0' && m2 <= '9') {
      return std::unexpected(std::string(kOutOfRange));
    }
    if (m1 < '0' || m1 > '5' || m2 < '0' || m2 > '9') return std::unexpected(std::string(kInvalid));
    std::int64_t minutes = (m1 - '0') * 10 + (m2 - '0');
    sc.s.remove_prefix(2);
    offset = hours * 3600 + minutes * 60;
    if (negative) offset = -offset;
    // Two digits allow hours up to 99; +23:59 (86340 s) passes and +24:00 (86400 s) does not.
    if (offset <= -86400 || offset >= 86400) return std::unexpected(std::string(kOutOfRange));
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  if (!sc.s.empty()) return std::unexpected(std::string(kTooLong));
  // The month test has to come first, as short-circuiting keeps a bad month out of the table
  // lookup.
  if (month < 1 || month > 12 || day < 1 ||
      day > static_cast<std::int64_t>(days_in_month(year, static_cast<unsigned>(month))) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(std::string(kOutOfRange));
  }
  (void)kNotEnough;
  std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A leap second is held as the last nanoseconds of the second before it.
  if (second == 60) {
    second = 59;
    nano = 999'999'999;
  }
  // Local time minus offset is UTC: 12:00 at +02:00 becomes 10:00.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return DateTime{secs, static_cast<std::uint32_t>(nano)};
}

std::string DateTime::to_rfc3339(Fraction fraction, bool use_z) const {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Keeps the time of day in 0 to 86399: seconds = -1 becomes day -1 with 86399 left, which prints
  // as 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600,
                                rem / 60 % 60, rem % 60);
  int digits = 0;
  switch (fraction) {
    case Fraction::Auto:
      // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing; 1000 ns needs six,
      // ".000001".
      if (nanos == 0)
        digits = 0;
      else if (nanos % 1'000'000 == 0)
        digits = 3;
      else if (nanos % 1'000 == 0)
        digits = 6;
      else
        digits = 9;
      break;
    case Fraction::None: digits = 0; break;
    case Fraction::Millis: digits = 3; break;
    case Fraction::Micros: digits = 6; break;
    case Fraction::Nanos: digits = 9; break;
  }
  // Shorter fractions are cut, not rounded, so 999999999 ns prints as ".999" and never carries
  // into the seconds.
  if (digits == 3) out += fmt::format(".{:03}", nanos / 1'000'000);
  if (digits == 6) out += fmt::format(".{:06}", nanos / 1'000);
  if (digits == 9) out += fmt::format(".{:09}", nanos);
  out += use_z ? "Z" : "+00:00";
  return out;
}

}  // namespace record
