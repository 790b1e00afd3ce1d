#include "base/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether a well-formed U+FFFD stands at `i`: the decoder's answer for it is the same as for an
// invalid sequence, and it is kept as it is.
bool is_replacement_at(std::string_view s, std::size_t i) { return s.substr(i, 3) == kReplacement; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// A flag (0x80) in each byte of `w` that is zero, or below `n` (n <= 128): the word tricks of the
// classic bit-twiddling collections. Flags above the lowest may be false; the lowest is exact.
constexpr std::uint64_t zero_flags(std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; }
constexpr std::uint64_t below_flags(std::uint64_t w, std::uint8_t n) {
  return (w - kOnes * n) & ~w & kHighBits;
}

// The flags of the bytes that end a run of plain ASCII: those at or past 0x80 and, under the JSON
// rule, those a JSON string escapes.
template <bool kRefuseJsonEscapes>
std::uint64_t stop_flags(std::uint64_t w) {
  std::uint64_t f = w & kHighBits;
  if constexpr (kRefuseJsonEscapes) {
    f |= below_flags(w, 0x20) | zero_flags(w ^ (kOnes * '"')) | zero_flags(w ^ (kOnes * '\\'));
  }
  return f;
}

template <bool kRefuseJsonEscapes>
bool valid_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  // A continuation byte at p[k] within [lo, hi].
  const auto cont = [&](std::ptrdiff_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return end - p > k && p[k] >= lo && p[k] <= hi;
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      // Eight bytes at a time, up to the first that ends the plain run; not for a lone ASCII
      // byte between the words of another script.
      if (std::endian::native == std::endian::little && end - p >= 8 && p[1] < 0x80) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t stops = stop_flags<kRefuseJsonEscapes>(w);
        if (stops == 0) {
          p += 8;
          continue;
        }
        const int first = std::countr_zero(stops) / 8;
        if (p[first] < 0x80) return false;  // a byte JSON escapes
        p += first;
        continue;
      }
      if constexpr (kRefuseJsonEscapes) {
        if (c < 0x20 || c == '"' || c == '\\') return false;
      }
      ++p;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) || !cont(2)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) || !cont(2) || !cont(3)) {
        return false;
      }
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes, Utf8Rules rules) {
  return rules.refuse_json_escapes ? valid_text<true>(bytes) : valid_text<false>(bytes);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    if (next_code_point(bytes, i) == 0xFFFD && !is_replacement_at(bytes, start)) {
      out += kReplacement;
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Nearly every text the agent writes is well-formed and holds nothing to escape: checked eight
  // bytes at a time and copied whole.
  if (is_valid_utf8(text, {.refuse_json_escapes = true})) {
    out += text;
    out += '"';
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  const auto flush = [&](std::size_t i) { out.append(text.substr(run, i - run)); };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      if (next_code_point(text, i) == 0xFFFD && !is_replacement_at(text, start)) {
        flush(start);
        out += kReplacement;
        run = i;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
    run = ++i;
  }
  flush(text.size());
  out += '"';
}

char32_t next_code_point(std::string_view b, std::size_t& i) {
  const auto u = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  const unsigned c0 = u(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= b.size()) break;
    const unsigned c = u(i + k);
    const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  i += k;
  return k == len ? cp : 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: decode forward.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (!is_white_space(next_code_point(text, j))) break;
    i = j;
  }
  text.remove_prefix(i);
  // Trailing: step back to each character's start, so a long value is not decoded whole.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4) {
      --start;
    }
    std::size_t j = start;
    const char32_t c = next_code_point(text, j);
    if (j != text.size() || !is_white_space(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A sequence is at most four bytes: past three continuation bytes the text is not UTF-8 there,
  // and backing off further would only shorten it.
  std::size_t end = max_bytes;
  while (end > 0 && max_bytes - end < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max_bytes;
  return text.substr(0, end);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(utf8_prefix(text, max_bytes));
  out += "\xe2\x80\xa6";  // U+2026
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
