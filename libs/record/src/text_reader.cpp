/*
 * Reads JSON text from the n_ bytes at p_, as a whole Value, as one Scalar, container step by
 * container step, or by checking and skipping it. The methods share the cursor i_: skip_ws only
 * peeks at the next significant byte, and the method that recognises a token moves past it. A
 * container is read with enter, then next_element, or next_key and colon, around each value, and
 * finally end_seq or end_map, which takes the closing bracket. A failing method returns false for
 * its caller to pass up, while err_ keeps the first failure and ignores later ones. The free
 * functions at the top turn error codes and found values into message text.
 */
#include "text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"
#include "record/json.hpp"
#include "record/number.hpp"

namespace record::detail {
namespace {

// Bytes that stop the fast scan of a string: the quote, the backslash and control characters.
constexpr auto kStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Takes an int so that the -1 skip_ws returns at the end of the text can be passed in and is
// simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for a byte that is not a hex digit, which hex4 turns into an error.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view code_text(Code c) {
  switch (c) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only by a value outside the listed codes. With no default label above, compilers that
  // warn about switches can point out a new Code that has no text.
  return "invalid JSON";
}

namespace {

// Characters a reader cannot see: shown as \u{..} in debug texts.
bool invisible(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

void append_string_found(std::string& out, std::string_view s) {
  // The debug form of a text: quotes, and backslash escapes for quotes, backslashes and
  // characters that cannot be seen.
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte alone. A stray continuation byte (0x80 to 0xBF)
    // counts as one byte, so the loop still moves on.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the reads below
    // inside s.
    if (i + len > s.size()) len = 1;
    std::uint32_t cp = c;
    if (len > 1) {
      cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (invisible(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
}

// Names a value as it was found, for use in messages. Arrays and objects give only their kind,
// because a Scalar does not hold their contents.
std::string describe(const Scalar& s) {
  std::string out;
  switch (s.type) {
    case Scalar::Type::Null: return "null";
    case Scalar::Type::Bool: return s.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Type::U64:
      out = "integer `";
      append_u64(out, s.u);
      out += '`';
      return out;
    case Scalar::Type::I64:
      out = "integer `";
      append_i64(out, s.i);
      out += '`';
      return out;
    case Scalar::Type::F64:
      out = "floating point `";
      append_found_double(out, s.f);
      out += '`';
      return out;
    case Scalar::Type::String:
      // The string is the caller's: an excerpt of a long one.
      out = "string ";
      if (s.s.size() <= base::kExcerptBytes) {
        append_string_found(out, s.s);
      } else {
        append_string_found(out, base::excerpt(s.s));
      }
      return out;
    case Scalar::Type::Array: return "sequence";
    case Scalar::Type::Object: return "map";
  }
  return out;
}

// Turns a byte offset into a line counted from 1 and a column counted in bytes from the last
// newline before it. It rescans the text from the start, a cost paid only when an error is placed.
void TextReader::position(std::size_t i, std::size_t& line, std::size_t& col) const {
  line = 1;
  std::size_t line_start = 0;
  const char* p = p_;
  const char* end = p_ + i;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - p_);
  }
  col = i - line_start;
}

// For a byte that has already been taken: i_ is one past it, so the column, counted from 1, is
// that of the byte. The return value is false in all cases, which lets callers write return
// error(...).
bool TextReader::error(Code c) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = true;
  err_.message = std::string(code_text(c));
  position(i_, err_.line, err_.column);
  return false;
}

bool TextReader::peek_error(Code c) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = true;
  err_.message = std::string(code_text(c));
  position(std::min(n_, i_ + 1), err_.line, err_.column);
  return false;
}

// Records a message without a place. The line and column are filled in by fix_position, from
// wherever i_ stands at that time.
bool TextReader::custom(std::string msg) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = false;
  err_.message = std::move(msg);
  return false;
}

// Does nothing when there is no failure or the failure already has its place, so calling it again
// does not move the position.
void TextReader::fix_position() {
  if (failed_ && !positioned_) {
    positioned_ = true;
    position(i_, err_.line, err_.column);
  }
}

// Returns the next byte as 0 to 255 without taking it, or -1 at the end. The cast matters: a byte
// of 0xFF in a signed char would otherwise look like the end.
int TextReader::skip_ws() {
  while (i_ < n_) {
    char c = p_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

// Matches the rest of a literal whose first letter the caller has taken. It does not look at what
// follows, so in "nullx" the x is left for the next step to reject.
bool TextReader::ident(const char* rest) {
  for (; *rest; ++rest) {
    if (i_ >= n_) return error(Code::EofWhileParsingValue);
    if (p_[i_++] != *rest) return error(Code::ExpectedSomeIdent);
  }
  return true;
}

bool TextReader::hex4(std::uint16_t& out) {
  if (i_ + 4 > n_) {
    // Moves to the end first, so the error is placed where the text stops.
    i_ = n_;
    return error(Code::EofWhileParsingString);
  }
  std::uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(p_[i_]));
    // Steps past the digit before testing it, so that error points at the bad one.
    ++i_;
    if (h < 0) return error(Code::InvalidEscape);
    v = static_cast<std::uint16_t>((v << 4) | h);
  }
  out = v;
  return true;
}

// Decodes one escape, with i_ just after the backslash, and appends it to out as UTF-8.
bool TextReader::escape(std::string& out) {
  if (i_ >= n_) return error(Code::EofWhileParsingString);
  char c = p_[i_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': {
      std::uint16_t n1;
      if (!hex4(n1)) return false;
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
      if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        if (i_ >= n_) return error(Code::EofWhileParsingString);
        if (p_[i_++] != '\\') return error(Code::UnexpectedEndOfHexEscape);
        if (i_ >= n_) return error(Code::EofWhileParsingString);
        if (p_[i_++] != 'u') return error(Code::UnexpectedEndOfHexEscape);
        std::uint16_t n2;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
        base::append_utf8(out, (((static_cast<std::uint32_t>(n1) - 0xD800) << 10) |
                                (static_cast<std::uint32_t>(n2) - 0xDC00)) +
                                   0x10000);
        return true;
      }
      base::append_utf8(out, n1);
      return true;
    }
    default: return error(Code::InvalidEscape);
  }
}

// Reads up to and including the closing quote, with i_ just after the opening one. Text is
// appended, so callers clear or create out beforehand. Plain runs from start to i_ are copied in
// one go, and only escapes are handled singly.
bool TextReader::string_body(std::string& out) {
  const std::size_t text_begin = out.size();
  std::size_t start = i_;
  unsigned char high = 0;
  for (;;) {
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (kStop[c]) break;
      // Gathers the top bits of the raw bytes. If none is 0x80 or above, the UTF-8 check below can
      // be skipped, since escapes append only whole code points.
      high |= c;
      ++i_;
    }
    if (i_ >= n_) return error(Code::EofWhileParsingString);
    char c = p_[i_];
    if (c == '"') {
      out.append(p_ + start, i_ - start);
      ++i_;
      // Only the part added by this call is checked, from text_begin on.
      if ((high & 0x80) && !base::is_valid_utf8(std::string_view(out).substr(text_begin))) {
        return error(Code::InvalidUnicodeCodePoint);
      }
      return true;
    }
    if (c == '\\') {
      out.append(p_ + start, i_ - start);
      ++i_;
      if (!escape(out)) return false;
      // The next run starts after the escape, whose own characters must not be copied.
      start = i_;
      continue;
    }
    ++i_;
    return error(Code::ControlCharacterWhileParsingString);
  }
}

bool TextReader::ignore_string() {
  for (;;) {
    while (i_ < n_ && !kStop[static_cast<unsigned char>(p_[i_])]) ++i_;
    if (i_ >= n_) return error(Code::EofWhileParsingString);
    char c = p_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= n_) return error(Code::EofWhileParsingString);
      char e = p_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': {
          std::uint16_t ignored;
          if (!hex4(ignored)) return false;
          break;
        }
        default: return error(Code::InvalidEscape);
      }
      continue;
    }
    return error(Code::ControlCharacterWhileParsingString);
  }
}

// Reads a number whose minus sign, if any, the caller has already taken; start steps back to
// include it for from_chars. Integers that fit 64 bits stay exact, and the rest become doubles.
bool TextReader::number(bool positive, Scalar& out) {
  const std::size_t start = positive ? i_ : i_ - 1;
  if (i_ >= n_) return error(Code::EofWhileParsingValue);
  char c = p_[i_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    // JSON allows no leading zeros, so 01 fails here, at the 1.
    if (i_ < n_ && is_digit(p_[i_])) return peek_error(Code::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (i_ < n_ && is_digit(p_[i_])) {
      std::uint64_t d = static_cast<std::uint64_t>(p_[i_] - '0');
      if (!overflow) {
        // Tests before multiplying, so sig never wraps. With sig 1844674407370955161, a next digit
        // 5 gives a limit of 1844674407370955161 and fits; a 6 gives 1844674407370955160 and
        // overflows.
        if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          sig = sig * 10 + d;
        }
      }
      ++i_;
    }
  } else {
    return error(Code::InvalidNumber);
  }
  // An integer too long for 64 bits is read again below as a double.
  bool is_float = overflow;
  long exp_value = 0;
  bool exp_negative = false;
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    const std::size_t digits = i_;
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    if (i_ == digits) {
      return i_ < n_ ? peek_error(Code::InvalidNumber) : peek_error(Code::EofWhileParsingValue);
    }
    is_float = true;
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) exp_negative = p_[i_++] == '-';
    if (i_ >= n_) return error(Code::EofWhileParsingValue);
    char d = p_[i_++];
    if (!is_digit(d)) return error(Code::InvalidNumber);
    exp_value = d - '0';
    while (i_ < n_ && is_digit(p_[i_])) {
      // Stops growing once it reaches 100000, so a very long exponent cannot overflow the long.
      // The remaining digits are still taken from the text.
      if (exp_value < 100000) exp_value = exp_value * 10 + (p_[i_] - '0');
      ++i_;
    }
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.type = Scalar::Type::U64;
      out.u = sig;
    } else if (sig == 0) {
      // An integer has no negative zero, so -0 is kept as a double.
      out.type = Scalar::Type::F64;
      out.f = -0.0;
    } else if (sig <= static_cast<std::uint64_t>(1) << 63) {
      out.type = Scalar::Type::I64;
      // Negating while unsigned also covers the lowest value: for 2^63, 0 - sig is again 2^63,
      // which converts to INT64_MIN.
      out.i = static_cast<std::int64_t>(0 - sig);
    } else {
      out.type = Scalar::Type::F64;
      out.f = -static_cast<double>(sig);
    }
    return true;
  }
  double d = 0;
  // The syntax was checked above, so only the range can still be a problem.
  auto r = std::from_chars(p_ + start, p_ + i_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small is zero. Decide by the magnitude of the text.
    long int_digits = 0;
    std::size_t k = positive ? start : start + 1;
    while (k < i_ && p_[k] == '0') ++k;
    while (k < i_ && is_digit(p_[k])) {
      ++int_digits;
      ++k;
    }
    if (int_digits == 0 && k < i_ && p_[k] == '.') {
      ++k;
      while (k < i_ && p_[k] == '0') {
        --int_digits;
        ++k;
      }
    }
    // The decimal magnitude is the count of integer digits after leading zeros, or minus the zeros
    // right after the point, plus the exponent. 1e400 gives 1 + 400 = 401 and is an error; 1e-400
    // gives -399 and becomes zero.
    long mag = int_digits + (exp_negative ? -exp_value : exp_value);
    if (mag > 0) return error(Code::NumberOutOfRange);
    d = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return error(Code::NumberOutOfRange);
  }
  out.type = Scalar::Type::F64;
  out.f = d;
  return true;
}

// Reads one value that is not a container. For an array or object it sets only the type and leaves
// the bracket in place, so the caller can go on with enter.
bool TextReader::scalar(Scalar& out) {
  int c = skip_ws();
  switch (c) {
    case -1: return peek_error(Code::EofWhileParsingValue);
    case 'n':
      ++i_;
      out.type = Scalar::Type::Null;
      return ident("ull");
    case 't':
      ++i_;
      out.type = Scalar::Type::Bool;
      out.b = true;
      return ident("rue");
    case 'f':
      ++i_;
      out.type = Scalar::Type::Bool;
      out.b = false;
      return ident("alse");
    case '-': ++i_; return number(false, out);
    case '"':
      ++i_;
      out.type = Scalar::Type::String;
      out.s.clear();
      return string_body(out.s);
    case '[': out.type = Scalar::Type::Array; return true;
    case '{': out.type = Scalar::Type::Object; return true;
    default:
      if (is_digit(c)) return number(true, out);
      return peek_error(Code::ExpectedSomeValue);
  }
}

// depth_ holds the levels left and counts down. Starting from 3, two nested brackets open and the
// third fails. A refused bracket is not taken.
bool TextReader::enter(char bracket) {
  (void)bracket;
  if (--depth_ == 0) return peek_error(Code::RecursionLimitExceeded);
  ++i_;
  return true;
}

// Moves to the next item of a list or object and leaves its first byte in c, not yet taken. first
// must start as true and is cleared at the first item. The closing bracket is left for end_seq or
// end_map.
TextReader::Separator TextReader::separator(char close, bool& first, int& c, Code comma_or_end,
                                            Code eof) {
  c = skip_ws();
  if (c == close) return Separator::Ended;
  // A comma counts as a separator only after an item. In "[,1]" it is passed on as the start of an
  // item, and reading the value then fails.
  if (c == ',' && !first) {
    ++i_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return peek_error(comma_or_end), Separator::Failed;
    first = false;
  } else {
    return peek_error(eof), Separator::Failed;
  }
  // Reached with the closing bracket only after a comma, as in "[1,]", because an earlier one has
  // already ended the container.
  if (c == close) return peek_error(Code::TrailingComma), Separator::Failed;
  if (c < 0) return peek_error(Code::EofWhileParsingValue), Separator::Failed;
  return Separator::Next;
}

// On success, more tells whether an element follows; on failure it is not set.
bool TextReader::next_element(bool& first, bool& more) {
  int c = 0;
  switch (separator(']', first, c, Code::ExpectedListCommaOrEnd, Code::EofWhileParsingList)) {
    case Separator::Ended: more = false; return true;
    case Separator::Failed: return false;
    case Separator::Next: break;
  }
  more = true;
  return true;
}

// Like next_element, but also reads the key into key, replacing its contents. The caller must then
// call colon before reading the value.
bool TextReader::next_key(bool& first, bool& more, std::string& key) {
  int c = 0;
  switch (separator('}', first, c, Code::ExpectedObjectCommaOrEnd, Code::EofWhileParsingObject)) {
    case Separator::Ended: more = false; return true;
    case Separator::Failed: return false;
    case Separator::Next: break;
  }
  if (c != '"') return peek_error(Code::KeyMustBeAString);
  ++i_;
  key.clear();
  if (!string_body(key)) return false;
  more = true;
  return true;
}

bool TextReader::colon() {
  int c = skip_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c < 0) return peek_error(Code::EofWhileParsingObject);
  return peek_error(Code::ExpectedColon);
}

// Takes the closing bracket. A caller that stopped before the last element gets an error here, so
// leftover elements are not dropped silently.
bool TextReader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c == ',') {
    ++i_;
    return skip_ws() == ']' ? peek_error(Code::TrailingComma)
                            : peek_error(Code::TrailingCharacters);
  }
  if (c < 0) return peek_error(Code::EofWhileParsingList);
  return peek_error(Code::TrailingCharacters);
}

bool TextReader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  if (c == ',') return peek_error(Code::TrailingComma);
  if (c < 0) return peek_error(Code::EofWhileParsingObject);
  return peek_error(Code::TrailingCharacters);
}

// Moves i_ over the same bytes as end_seq but records no error. This affects the place
// fix_position gives to a custom message.
void TextReader::unwind_seq() {
  int c = skip_ws();
  if (c == ']') {
    ++i_;
  } else if (c == ',') {
    ++i_;
    skip_ws();
  }
}

void TextReader::unwind_map() {
  // A comma is left in place, as end_map does.
  if (skip_ws() == '}') ++i_;
}

// Only whitespace may follow the top-level value; without this call, "1 2" would pass as 1.
bool TextReader::end_document() {
  if (skip_ws() >= 0) return peek_error(Code::TrailingCharacters);
  return true;
}

// Builds the whole tree, calling itself once per nested value, so enter's depth limit is what
// bounds the stack. After a failure out may hold a partly built value.
bool TextReader::value(Value& out) {
  int c = skip_ws();
  switch (c) {
    case -1: return peek_error(Code::EofWhileParsingValue);
    case 'n':
      ++i_;
      out = nullptr;
      return ident("ull");
    case 't':
      ++i_;
      out = true;
      return ident("rue");
    case 'f':
      ++i_;
      out = false;
      return ident("alse");
    case '"': {
      ++i_;
      std::string s;
      if (!string_body(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter('[')) return false;
      out = Value::array();
      auto& arr = out.get_ref<Value::array_t&>();
      bool first = true;
      for (;;) {
        bool more;
        if (!next_element(first, more)) return false;
        if (!more) break;
        arr.emplace_back();
        // The element is created first and filled in place, which avoids a later copy or move.
        if (!value(arr.back())) return false;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (!enter('{')) return false;
      out = Value::object();
      auto& obj = out.get_ref<Value::object_t&>();
      bool first = true;
      std::string key;
      for (;;) {
        bool more;
        if (!next_key(first, more, key)) return false;
        if (!more) break;
        if (!colon()) return false;
        auto [it, inserted] = obj.try_emplace(std::move(key));
        // A repeated key takes the last value: {"a":1,"a":2} gives 2. The old one is cleared
        // before the new one is read.
        if (!inserted) it->second = Value();
        key = std::string();
        // Only an "id" key at the depth top_depth_ gets this treatment, and only when a number
        // follows; other ids are read as usual.
        if (id_as_written_ && depth_ == top_depth_ && it->first == "id") {
          const int first = skip_ws();
          if (first == '-' || is_digit(first)) {
            if (!id_number(it->second)) return false;
            continue;
          }
        }
        if (!value(it->second)) return false;
      }
      leave();
      return end_map();
    }
    default: {
      if (c == '-' || is_digit(c)) {
        Scalar s;
        if (c == '-') ++i_;
        // number expects the sign to be gone already, and learns of it from its first argument.
        if (!number(c != '-', s)) return false;
        switch (s.type) {
          case Scalar::Type::U64: out = s.u; break;
          case Scalar::Type::I64: out = s.i; break;
          default: out = s.f; break;
        }
        return true;
      }
      return peek_error(Code::ExpectedSomeValue);
    }
  }
}

// Starts at the sign or first digit. ignore_number checks the syntax and finds the end, so text
// covers exactly the number.
bool TextReader::id_number(Value& out) {
  const std::size_t start = i_;
  if (p_[i_] == '-') ++i_;
  if (!ignore_number()) return false;
  const std::string_view text(p_ + start, i_ - start);
  // An integer within 64 bits stays an integer; anything else (a fraction, an exponent, -0,
  // more digits, 1e400) keeps its text, which a double would change or could not hold.
  if (text.find_first_of(".eE") == std::string_view::npos && text != "-0") {
    if (text.front() == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars reports a value beyond 64 bits through ec, so 18446744073709551616 falls
      // through and keeps its text.
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        out = v;
        return true;
      }
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        out = v;
        return true;
      }
    }
  }
  out = number_as_written(text);
  return true;
}

// Checks the same number syntax as number but computes nothing, so 1e400 passes. The caller must
// have taken any minus sign.
bool TextReader::ignore_number() {
  if (i_ >= n_) return error(Code::InvalidNumber);
  char c = p_[i_++];
  if (c == '0') {
    if (i_ < n_ && is_digit(p_[i_])) return peek_error(Code::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  } else {
    return error(Code::InvalidNumber);
  }
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    bool any = false;
    while (i_ < n_ && is_digit(p_[i_])) {
      ++i_;
      any = true;
    }
    if (!any) return peek_error(Code::InvalidNumber);
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_) return error(Code::InvalidNumber);
    if (!is_digit(p_[i_++])) return error(Code::InvalidNumber);
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  return true;
}

bool TextReader::ignore_value() {
  // Iterative, so a deeply nested value that nobody reads costs one byte per level, not a
  // stack frame.
  std::string& stack = ignore_stack_;
  // The string is a member, so its memory can be reused; leftovers of a failed call must go first.
  stack.clear();
  // Each turn reads one scalar or opening bracket, then closes what ends there and moves to the
  // next value. stack holds the open containers around that value. For [1,{"a":2}] it is "[" at
  // the 1 and "[{" at the 2; the } and ] then empty it.
  for (;;) {
    int c = skip_ws();
    char frame = 0;
    switch (c) {
      case -1: return peek_error(Code::EofWhileParsingValue);
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        break;
      case '-':
        ++i_;
        if (!ignore_number()) return false;
        break;
      case '"':
        ++i_;
        if (!ignore_string()) return false;
        break;
      case '[':
      case '{':
        frame = static_cast<char>(c);
        ++i_;
        break;
      default:
        if (is_digit(c)) {
          if (!ignore_number()) return false;
          break;
        }
        return peek_error(Code::ExpectedSomeValue);
    }
    bool accept_comma;
    if (frame) {
      // Just after an opening bracket a comma is not a separator, but the closing bracket is
      // allowed.
      accept_comma = false;
    } else {
      // A scalar with nothing open around it was the whole value.
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    for (;;) {
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      // The bracket must match the innermost container, so "[1}" fails. A closed container then
      // counts as a finished item of the one around it.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++i_;
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d >= 0) {
        if (accept_comma) {
          return peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd
                                         : Code::ExpectedObjectCommaOrEnd);
        }
        break;
      }
      return peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
    }
    // In an object, the key and colon are taken here, so the next turn starts at the value as it
    // does for a list.
    if (frame == '{') {
      int d = skip_ws();
      if (d == '"') {
        ++i_;
      } else if (d >= 0) {
        return peek_error(Code::KeyMustBeAString);
      } else {
        return peek_error(Code::EofWhileParsingObject);
      }
      if (!ignore_string()) return false;
      d = skip_ws();
      if (d == ':') {
        ++i_;
      } else if (d >= 0) {
        return peek_error(Code::ExpectedColon);
      } else {
        return peek_error(Code::EofWhileParsingObject);
      }
    }
    // Puts the container back, or adds a new one, while its next value is read.
    stack.push_back(frame);
  }
}

}  // namespace record::detail
