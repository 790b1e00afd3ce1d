/*
 * Turns doubles and integers into text in the layouts that JSON, messages and debug output need.
 * The double functions deal with non-finite values, the sign and zero first, then ask for the
 * shortest digits of the absolute value and lay them out positionally or with an exponent. They
 * differ in when they switch to an exponent, whether a whole number gets ".0", and how a tie
 * between two shortest forms is settled. Text is appended to the caller's string.
 */
#include "record/number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace record {
namespace {

// The shortest digits that read back to |v| (v finite, not zero): d1..dn and the decimal
// exponent of d1, so |v| = d1.d2...dn x 10^exp.
struct Digits {
  // A double needs at most 17 significant digits to read back, so this has room to spare.
  char d[32];
  int n = 0;
  int exp = 0;
};

// ties_up: when the value lies exactly halfway between two shortest digit strings, take the
// upper one (the debug and plain layouts do; the JSON layout takes the even one).
Digits shortest(double v, bool ties_up = false) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.n++] = *p;
  }
  int e = 0;
  bool neg = false;
  ++p;  // 'e'
  if (p < r.ptr && (*p == '+' || *p == '-')) neg = *p++ == '-';
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  out.exp = neg ? -e : e;
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  // A final 9 is left alone, since adding one would not give a digit.
  if (ties_up && out.n > 1 && out.d[out.n - 1] != '9') {
    // The exact value's digits after the shortest ones: a tie reads 5 then zeros only.
    char exact[128];
    auto e = std::to_chars(exact, exact + sizeof exact, std::fabs(v), std::chars_format::scientific,
                           out.n + 40);
    std::string_view x(exact, static_cast<std::size_t>(e.ptr - exact));
    std::string_view mant = x.substr(0, x.find('e'));
    std::string digits;
    for (char ch : mant) {
      if (ch != '.') digits += ch;
    }
    // The exact digits must begin with the shortest ones, which means the tie was rounded down.
    // For 1125899906842624.25 the shortest digits end in .2, the next exact digit is 5 and zeros
    // follow, so the last digit goes up to give .3. JSON keeps .2.
    if (digits.size() > static_cast<std::size_t>(out.n) &&
        digits.compare(0, static_cast<std::size_t>(out.n), out.d,
                       static_cast<std::size_t>(out.n)) == 0 &&
        digits[out.n] == '5' && digits.find_first_not_of('0', out.n + 1) == std::string::npos) {
      out.d[out.n - 1] = static_cast<char>(out.d[out.n - 1] + 1);
    }
  }
  return out;
}

// Writes the exponent without padding, so -7 gives e-7 and not e-07.
void append_exp(std::string& out, int e, bool plus) {
  out += 'e';
  if (e < 0) {
    out += '-';
    e = -e;
  } else if (plus) {
    out += '+';
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

// Positional digits: kk is the position of the decimal point after d1..dn (value = 0.d1..dn x
// 10^kk). fraction_zero adds ".0" to integral values.
void append_positional(std::string& out, const Digits& g, bool fraction_zero) {
  // For 301.5 the digits are 3015 and kk is 3, giving 301 then .5. For 0.05 kk is -1, so one zero
  // goes between the point and the 5. For 1e20 kk is 21, and 20 zeros follow the 1.
  const int kk = g.exp + 1;
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(g.d, static_cast<std::size_t>(g.n));
  } else if (kk >= g.n) {
    out.append(g.d, static_cast<std::size_t>(g.n));
    out.append(static_cast<std::size_t>(kk - g.n), '0');
    if (fraction_zero) out += ".0";
  } else {
    out.append(g.d, static_cast<std::size_t>(kk));
    out += '.';
    out.append(g.d + kk, static_cast<std::size_t>(g.n - kk));
  }
}

void append_exponent_form(std::string& out, const Digits& g, bool plus) {
  out += g.d[0];
  if (g.n > 1) {
    out += '.';
    out.append(g.d + 1, static_cast<std::size_t>(g.n - 1));
  }
  append_exp(out, g.exp, plus);
}

// Returns true when it has written the whole text, and the caller must then stop.
bool append_special(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Uses the sign bit because v < 0 is false for -0.0, which must give "-0.0".
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  Digits g = shortest(v);
  const int kk = g.exp + 1;
  // Positional from 1e-5 (kk = -4) up to just below 1e16 (kk = 16); outside that range an exponent
  // is used.
  if (kk > -5 && kk <= 16) {
    append_positional(out, g, true);
  } else {
    append_exponent_form(out, g, true);
  }
}

std::string json_double(double v) {
  std::string s;
  append_json_double(s, v);
  return s;
}

void append_plain_double(std::string& out, double v) {
  if (append_special(out, v)) return;
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += '0';
    return;
  }
  // There's no switch to an exponent here, so 1e300 is written out with all its 301 digits.
  append_positional(out, shortest(v, true), false);
}

std::string plain_double(double v) {
  std::string s;
  append_plain_double(s, v);
  return s;
}

void append_debug_double(std::string& out, double v) {
  if (append_special(out, v)) return;
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  const double a = std::fabs(v);
  Digits g = shortest(v, true);
  if (a < 1e-4 || a >= 1e16) {
    append_exponent_form(out, g, false);
  } else {
    append_positional(out, g, true);
  }
}

std::string debug_double(double v) {
  std::string s;
  append_debug_double(s, v);
  return s;
}

// The plus goes to values whose sign bit is clear, zero and infinity included: 0 gives +0. A
// negative zero gives -0, and a NaN gets no sign.
std::string signed_delta(double v) {
  std::string s;
  if (!std::isnan(v) && !std::signbit(v)) s += '+';
  append_plain_double(s, v);
  return s;
}

void append_found_double(std::string& out, double v) {
  // The search for a point must start at the new text, since out may already hold one. 300 then
  // becomes 300.0, while 301.5 stays.
  const std::size_t start = out.size();
  append_plain_double(out, v);
  if (std::isfinite(v) && out.find('.', start) == std::string::npos) out += ".0";
}

void append_u64(std::string& out, std::uint64_t v) {
  // The longest 64-bit integer takes 20 characters, so the conversion can't run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace record
