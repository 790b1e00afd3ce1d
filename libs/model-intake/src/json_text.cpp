/*
 * Parses JSON text into a tree of Value nodes and writes such a tree back as compact text. One
 * cursor, i_, runs forward over the input: value() chooses by the first character, recurses for
 * arrays and objects, and leaves the rest to string() and number(), which stop just past what they
 * read. The first error ends the parse, and except for the UTF-8 check its text carries the byte
 * offset reached. Numbers are kept as written, so as_u32, as_f64 and the writer each convert from
 * the same text.
 */
#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <map>

#include "base/utf8.hpp"
#include "record/number.hpp"
#include "text_internal.hpp"

namespace model_intake::json {
namespace {

// Bounds the recursion of value(), and with it that of write_value on a parsed tree. The outermost
// value has depth 0, so 128 arrays around a number are accepted and 129 are refused.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::expected<Value, std::string> run() {
    // Checking the whole text once lets string() copy bytes from 0x80 up without looking at them.
    if (!base::is_valid_utf8(s_)) return std::unexpected("invalid UTF-8");
    skip_ws();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (i_ != s_.size()) return err("trailing characters");
    return v;
  }

 private:
  std::unexpected<std::string> err(std::string_view what) const {
    return std::unexpected(fmt::format("{} at offset {}", what, i_));
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool eat(std::string_view lit) {
    // Near the end substr returns a shorter piece, which cannot equal lit, so no length check is
    // needed. On a mismatch the cursor stays where it was.
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }

  // Expects white space to be skipped already and leaves the cursor just past the value.
  std::expected<Value, std::string> value(int depth) {
    if (depth > kMaxDepth) return err("nesting too deep");
    if (i_ >= s_.size()) return err("EOF while parsing a value");
    Value v;
    const char c = s_[i_];
    if (c == '{') {
      v.kind = Value::Kind::Object;
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return v;
      }
      for (;;) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '"') return err("key must be a string");
        auto k = string();
        if (!k) return std::unexpected(k.error());
        skip_ws();
        if (!eat(":")) return err("expected `:`");
        skip_ws();
        auto m = value(depth + 1);
        if (!m) return m;
        v.members.push_back(Member{std::move(*k), std::move(*m)});
        skip_ws();
        // After a comma the loop demands another key, so {"a":1,} fails with "key must be a
        // string".
        if (eat(",")) continue;
        if (eat("}")) return v;
        return err("expected `,` or `}`");
      }
    }
    if (c == '[') {
      v.kind = Value::Kind::Array;
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return v;
      }
      for (;;) {
        skip_ws();
        auto m = value(depth + 1);
        if (!m) return m;
        v.items.push_back(std::move(*m));
        skip_ws();
        // After a comma another value must follow: [1,] reaches number() at the bracket and fails
        // with "expected value".
        if (eat(",")) continue;
        if (eat("]")) return v;
        return err("expected `,` or `]`");
      }
    }
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      v.kind = Value::Kind::String;
      v.text = std::move(*s);
      return v;
    }
    // A fresh Value is already Null. What follows the word is left to the caller: "nullx" ends in
    // "trailing characters".
    if (eat("null")) return v;
    if (eat("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
      return v;
    }
    if (eat("false")) {
      v.kind = Value::Kind::Bool;
      return v;
    }
    // Any other first character lands here too, so a stray letter is reported as "expected value".
    return number();
  }

  std::expected<Value, std::string> number() {
    const size_t start = i_;
    const auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (!digit()) return err("expected value");
    // A leading zero stands alone: "012" is read as 0, and the caller then refuses the "1" at
    // offset 1.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (!digit()) return err("invalid number");
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return err("invalid number");
      while (digit()) ++i_;
    }
    Value v;
    v.kind = Value::Kind::Number;
    v.integer = integer;
    v.text = std::string(s_.substr(start, i_ - start));
    // Refuses what a finite double cannot hold, such as 1e999. The writer relies on this when it
    // dereferences as_f64 without a test.
    if (!as_f64(v)) return err("number out of range");
    return v;
  }

  // Reads four hexadecimal digits of either case, most significant first: "00e9" gives 0xE9.
  std::expected<unsigned, std::string> hex4() {
    if (i_ + 4 > s_.size()) return err("EOF while parsing a string");
    unsigned u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      u <<= 4;
      if (c >= '0' && c <= '9')
        u |= c - '0';
      else if (c >= 'a' && c <= 'f')
        u |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        u |= c - 'A' + 10;
      else
        return err("invalid escape");
    }
    return u;
  }

  // The caller must have seen the opening quote at the cursor, as it is skipped unchecked. The
  // result is the unescaped text.
  std::expected<std::string, std::string> string() {
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return err("EOF while parsing a string");
      const char c = s_[i_++];
      if (c == '"') return out;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and all
      // non-ASCII text would be refused.
      if (static_cast<unsigned char>(c) < 0x20) return err("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return err("EOF while parsing a string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto u = hex4();
          if (!u) return std::unexpected(u.error());
          char32_t cp = *u;
          // A low surrogate is valid only as the second half of a pair, which is read below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!eat("\\u")) return err("lone surrogate");
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return err("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          base::append_utf8(out, cp);
          break;
        }
        default: return err("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

void write_value(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Value::Kind::Number: {
      int64_t i = 0;
      uint64_t u = 0;
      const char* b = v.text.data();
      const char* e = b + v.text.size();
      // Signed 64 bits are tried first, then unsigned, then double: 18446744073709551615 is still
      // written exactly, and one more goes out as a double. Integers are written anew, so "-0"
      // becomes "0".
      if (v.integer && std::from_chars(b, e, i).ec == std::errc()) {
        out += fmt::format("{}", i);
      } else if (v.integer && std::from_chars(b, e, u).ec == std::errc()) {
        out += fmt::format("{}", u);
      } else {
        write_f64(out, *as_f64(v));
      }
      break;
    }
    case Value::Kind::String: write_string(out, v.text); break;
    case Value::Kind::Array: {
      out.push_back('[');
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out.push_back(',');
        write_value(out, v.items[k]);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      std::map<std::string_view, const Value*> sorted;
      // Later entries overwrite earlier ones, so {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
      // The map's keys and pointers refer into v, which must stay unchanged meanwhile.
      for (const auto& [k, m] : v.members) sorted[k] = &m;
      out.push_back('{');
      bool first = true;
      for (const auto& [k, m] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_value(out, *m);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).run(); }

std::optional<uint32_t> as_u32(const Value& v) {
  // The written form decides: 1.0 and 1e2 are refused although their values are whole.
  if (v.kind != Value::Kind::Number || !v.integer) return std::nullopt;
  uint32_t u = 0;
  const char* b = v.text.data();
  const char* e = b + v.text.size();
  const auto [p, ec] = std::from_chars(b, e, u);
  // from_chars takes no minus sign for an unsigned type, so "-1" fails, and 4294967296 fails as
  // out of range.
  if (ec != std::errc() || p != e) return std::nullopt;
  return u;
}

std::optional<double> as_f64(const Value& v) {
  if (v.kind != Value::Kind::Number) return std::nullopt;
  double d = 0;
  const char* b = v.text.data();
  const char* e = b + v.text.size();
  const auto [p, ec] = std::from_chars(b, e, d);
  // from_chars also accepts words such as "inf" and "nan", which a Value not made by the parser
  // could hold; isfinite keeps them out.
  if (ec != std::errc() || p != e || !std::isfinite(d)) return std::nullopt;
  return d;
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void write_f64(std::string& out, double d) { record::append_json_double(out, d); }

std::string compact(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace model_intake::json
