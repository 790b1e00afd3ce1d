/*
 * Reads JSON text into a Value tree, writes a tree back as compact or indented text, and compares
 * and describes trees. The parse functions differ in how they set up a TextReader, then take one
 * value and require the document to end there. Both written forms come from one recursive
 * function, so they differ in white space alone. A number can also travel as its own text, held in
 * a binary value with a marking subtype, which the writer puts back without quotes.
 */
#include "record/json.hpp"

#include <cmath>

#include "base/utf8.hpp"
#include "record/number.hpp"
#include "text_reader.hpp"

namespace record {
namespace {

// Marks a binary value as a number's text. The reader never makes a binary value, so no value
// read from JSON text is taken for one.
constexpr std::uint64_t kNumberTextSubtype = 0x4e54;  // "NT"

void append_indent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Recurses once per level of nesting, so the stack used grows with the depth of the tree. The
// level matters only to the indented form: members sit at level + 1 and the closing bracket
// returns to level.
void write(std::string& out, const Value& v, bool pretty, int level) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_unsigned: append_u64(out, v.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: append_i64(out, v.get<std::int64_t>()); return;
    case Value::value_t::number_float: append_json_double(out, v.get<double>()); return;
    case Value::value_t::string: append_quoted(out, v.get_ref<const std::string&>()); return;
    // Binary has no JSON form. One marked as a number's text is copied out as it stands, another
    // becomes null.
    case Value::value_t::binary:
      if (auto number = number_written_text(v)) {
        out += *number;
      } else {
        out += "null";
      }
      return;
    case Value::value_t::array: {
      const auto& a = v.get_ref<const Value::array_t&>();
      // An empty container returns early, so the indented form keeps [] on one line.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, level + 1);
        }
        write(out, e, pretty, level + 1);
      }
      if (pretty) {
        out += '\n';
        append_indent(out, level);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      const auto& o = v.get_ref<const Value::object_t&>();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, level + 1);
        }
        append_quoted(out, k);
        out += pretty ? ": " : ":";
        write(out, e, pretty, level + 1);
      }
      if (pretty) {
        out += '\n';
        append_indent(out, level);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  detail::TextReader r(text);
  Value v;
  // Reading a value isn't enough: "[1] 2" holds a good value and must still fail at the 2.
  if (!r.value(v) || !r.end_document()) return std::unexpected(std::move(r.err()));
  return v;
}

std::expected<Value, Error> parse(std::string_view text, int max_levels) {
  detail::TextReader r(text, max_levels);
  Value v;
  if (!r.value(v) || !r.end_document()) return std::unexpected(std::move(r.err()));
  return v;
}

std::expected<Value, Error> parse_request(std::string_view text, int max_levels) {
  detail::TextReader r(text, max_levels);
  r.keep_id_as_written();
  Value v;
  if (!r.value(v) || !r.end_document()) return std::unexpected(std::move(r.err()));
  return v;
}

// Finds a member of the top-level object and returns the exact bytes of its value, without
// building a tree. The result points into text, so it lives no longer than that buffer. A document
// that isn't an object, or is malformed anywhere, gives nullopt just as a missing key does.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  detail::TextReader r(text);
  if (r.skip_ws() != '{' || !r.enter('{')) return std::nullopt;
  std::optional<std::string_view> found;
  bool first = true;
  std::string name;
  for (;;) {
    bool more = false;
    if (!r.next_key(first, more, name)) return std::nullopt;
    if (!more) break;
    if (!r.colon()) return std::nullopt;
    // Skips the space after the colon first, so the slice begins at the value itself: "id" :  -0.0
    // gives -0.0.
    r.skip_ws();
    const std::size_t start = r.index();
    if (!r.ignore_value()) return std::nullopt;
    // The loop goes on after a match. A later repeat of the key replaces it, as in parse, and the
    // rest of the document still gets its syntax checked.
    if (name == key) found = text.substr(start, r.index() - start);
  }
  r.leave();
  if (!r.end_map() || !r.end_document()) return std::nullopt;
  return found;
}

// The text isn't checked here and is later written verbatim, so a caller must pass a valid JSON
// number or the output won't be JSON.
Value number_as_written(std::string_view text) {
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
}

// Returns a view of the bytes inside v, which must outlive it.
std::optional<std::string_view> number_written_text(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void append_quoted(std::string& out, std::string_view s) { base::append_json_string(out, s); }

std::string debug_quoted(std::string_view s) {
  std::string out;
  detail::append_string_found(out, s);
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make it grow.
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

void append_compact(std::string& out, const Value& v) { write(out, v, false, 0); }

std::string to_compact(const Value& v) {
  std::string out;
  write(out, v, false, 0);
  return out;
}

std::string to_indented(const Value& v) {
  std::string out;
  write(out, v, true, 0);
  return out;
}

// Compares by kind as well as value: 1 and 1.0 differ, but a signed 5 equals an unsigned 5. Arrays
// and objects apply the same rule to their members.
bool typed_equal(const Value& a, const Value& b) {
  using T = Value::value_t;
  auto is_int = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (is_int(a.type()) && is_int(b.type())) {
    if (a.type() == b.type()) {
      return a.type() == T::number_unsigned ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                            : a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    const Value& s = a.type() == T::number_integer ? a : b;
    const Value& u = a.type() == T::number_integer ? b : a;
    auto si = s.get<std::int64_t>();
    // The sign is checked before the cast. Without it -1 would turn into 18446744073709551615 and
    // equal that unsigned number.
    return si >= 0 && static_cast<std::uint64_t>(si) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::null: return true;
    case T::boolean: return a.get<bool>() == b.get<bool>();
    // Plain double comparison: 0.0 equals -0.0, and a NaN equals nothing, not even itself.
    case T::number_float: return a.get<double>() == b.get<double>();
    case T::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case T::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!typed_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case T::object: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      if (x.size() != y.size()) return false;
      // Walks both objects in step, which relies on their keys coming in the same sorted order.
      // The size check above keeps j from passing its end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !typed_equal(i->second, j->second)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Copies the value's kind and content into the reader's Scalar, so that a fault found in a tree is
// worded by the same function as one found in text. Arrays and objects pass on just their kind.
std::string describe_found(const Value& v) {
  detail::Scalar s;
  switch (v.type()) {
    case Value::value_t::null: s.type = detail::Scalar::Type::Null; break;
    case Value::value_t::boolean:
      s.type = detail::Scalar::Type::Bool;
      s.b = v.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      s.type = detail::Scalar::Type::U64;
      s.u = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer:
      s.type = detail::Scalar::Type::I64;
      s.i = v.get<std::int64_t>();
      break;
    case Value::value_t::number_float:
      s.type = detail::Scalar::Type::F64;
      s.f = v.get<double>();
      break;
    case Value::value_t::string: {
      // Only an excerpt is shown: a byte past it is enough to cut it where a character begins.
      s.type = detail::Scalar::Type::String;
      const auto& text = v.get_ref<const std::string&>();
      s.s = text.substr(0, base::kExcerptBytes + 1);
      break;
    }
    case Value::value_t::array: s.type = detail::Scalar::Type::Array; break;
    case Value::value_t::object: s.type = detail::Scalar::Type::Object; break;
    // Binary and discarded values leave the Scalar at its default type.
    default: break;
  }
  return detail::describe(s);
}

std::string Error::text() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::tracked_text() const {
  // A path of "." means the root, which adds nothing to the message, so it's left out.
  if (path.empty() || path == ".") return text();
  return path + ": " + text();
}

}  // namespace record
