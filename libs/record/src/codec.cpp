// The record codec: reads any declared kind from a value tree or from JSON text, and writes it
// into a value tree or straight to text. One reader (read_kind) serves both inputs through a
// source type; the two sources differ only in key order, positions and what "too many
// elements" means.
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"
#include "record/json.hpp"
#include "record/number.hpp"
#include "record/record.hpp"
#include "text_reader.hpp"

namespace record {

// Converts declared kinds to and from JSON through type-erased operations: read_kind and the two
// writers switch on a Kind's tag and recurse into elements, entries, optional contents and record
// fields, which are reached by offset from a base pointer. The four functions at the end are the
// entry points and own the source, context and Error of one call. A reader returns false once its
// failure is recorded in the source, and Ctx freezes the path at the first failure. A tagged
// record in text is first buffered as a tree, then its variant is read from that.
Shape::Shape(Form form, std::string_view name, std::initializer_list<FieldShape> fields,
             Strictness strictness)
    : form_(form), name_(name), strictness_(strictness), fields_(fields) {}

// Builds the expectation part of a refusal: one name gives `a`, two give `a` or `b`, and three
// give one of `a`, `b`, `c`. An empty list gives an empty string, so a caller that needs a
// sentence for that case must word it itself, as unknown_field does.
std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.empty()) return out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string Shape::field_list() const {
  std::vector<std::string_view> names;
  for (const auto& f : fields_) names.push_back(f.key);
  return name_list(names);
}

// Returns the position of the name in the shape's table, which is the index EnumOps::set takes
// and, for tags, the index into the alternatives. The match is exact and case-sensitive, and with
// repeated names the first one wins.
std::expected<std::size_t, std::string> identify_variant(const EnumShape& shape,
                                                         std::string_view name) {
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    // Comparing the sizes first keeps memcmp inside both buffers and stops a prefix from matching:
    // `run` is not taken for `runner`.
    if (shape.names[i].size() == name.size() &&
        std::memcmp(shape.names[i].data(), name.data(), name.size()) == 0) {
      return i;
    }
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", base::excerpt(name),
                                     name_list(shape.names)));
}

namespace {

// The field of `shape` whose key is `key`, byte for byte.
std::optional<std::size_t> find_field(const Shape& shape, std::string_view key) {
  const auto& fields = shape.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f.key.size() == key.size() && std::memcmp(f.key.data(), key.data(), key.size()) == 0) {
      return i;
    }
  }
  return std::nullopt;
}

// The refusal of a member that a strict shape has no field for.
std::string unknown_field(const Shape& shape, std::string_view key) {
  if (shape.fields().empty()) {
    return fmt::format("unknown field `{}`, there are no fields", base::excerpt(key));
  }
  return fmt::format("unknown field `{}`, expected {}", base::excerpt(key), shape.field_list());
}

}  // namespace

// Has three outcomes: the index of a known field, fields().size() for an unknown key of a shape
// that is not strict, and an error for an unknown key of a strict one. A caller must compare the
// result with the field count before indexing, since with 3 fields an ignored key comes back as 3.
std::expected<std::size_t, std::string> identify_field(const Shape& shape, std::string_view key) {
  if (auto i = find_field(shape, key)) return *i;
  if (!shape.strict()) return shape.fields().size();
  return std::unexpected(unknown_field(shape, key));
}

std::expected<std::optional<Value>, Error> read_optional_json_value(std::string_view text) {
  auto v = from_text<std::optional<Value>>(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(*v);
}

namespace detail {
namespace {

constexpr std::size_t kReserveCap = 1u << 20;  // bytes reserved ahead of the elements seen

// Shared wording for a value of the wrong type. It is built from a Scalar, so it also works for
// arrays and objects, of which the scalar holds only the type.
std::string invalid_type(const Scalar& s, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(s), expected);
}

// ---------------------------------------------------------------------------------------
// Sources

// A value tree being consumed.
class TreeSource {
 public:
  // Keeps pointers into the caller's tree, so the root must outlive the source and its containers
  // must not change size while being read. Reading takes strings and whole values out by move,
  // which leaves the tree used up.
  explicit TreeSource(Value& root) : cur_(&root) { frames_.reserve(16); }

  // Reports the type of the current node and, for a leaf, its value. For an array or object only
  // the type is set and the node stays current, so the caller can go on to begin_array or
  // begin_object.
  bool scalar(Scalar& s) {
    Value& v = *cur_;
    switch (v.type()) {
      case Value::value_t::null: s.type = Scalar::Type::Null; break;
      case Value::value_t::boolean:
        s.type = Scalar::Type::Bool;
        s.b = v.get<bool>();
        break;
      case Value::value_t::number_unsigned:
        s.type = Scalar::Type::U64;
        s.u = v.get<std::uint64_t>();
        break;
      case Value::value_t::number_integer: {
        auto i = v.get<std::int64_t>();
        // Folds non-negative signed nodes into U64, so the integer reader sees one form for them:
        // a node holding signed 5 arrives as U64 5, and only -5 and the like arrive as I64.
        if (i >= 0) {
          s.type = Scalar::Type::U64;
          s.u = static_cast<std::uint64_t>(i);
        } else {
          s.type = Scalar::Type::I64;
          s.i = i;
        }
        break;
      }
      case Value::value_t::number_float:
        s.type = Scalar::Type::F64;
        s.f = v.get<double>();
        break;
      case Value::value_t::string:
        s.type = Scalar::Type::String;
        // Moves the text out of the node, so a string can be read through this call only once.
        // Code that needs the node's string afterwards has to look at it through current()
        // instead, as read_enum does.
        s.s = std::move(v.get_ref<std::string&>());
        break;
      case Value::value_t::array: s.type = Scalar::Type::Array; break;
      case Value::value_t::object: s.type = Scalar::Type::Object; break;
      default: s.type = Scalar::Type::Null; break;
    }
    return true;
  }
  // 1: a null was taken; 0: not null.
  int take_null() { return cur_->is_null() ? 1 : 0; }
  bool is_array() const { return cur_->is_array(); }

  // Keeps the first message and drops later ones, so the innermost cause survives when outer
  // readers fail on the way out. Returning false lets a caller write return fail(...).
  bool fail(std::string msg) {
    if (!failed_) {
      failed_ = true;
      err_.message = std::move(msg);
    }
    return false;
  }
  // A tree has no text position to fix, so this is the same as fail; the two differ only for
  // TextSource.
  bool fail_here(std::string msg) { return fail(std::move(msg)); }
  bool failed() const { return failed_; }
  Error take_error() { return std::move(err_); }

  // Opens a frame on the current node. The node must already be known to be an array, because
  // next_element takes a reference to it as array_t.
  bool begin_array() {
    frames_.push_back(Frame{cur_, 0, {}});
    return true;
  }
  // The size of the whole innermost container, not of what is left in it. It needs an open frame,
  // and it stays the same while the elements are being read.
  std::size_t size_hint() const { return frames_.back().node->size(); }
  bool next_element(bool& more) {
    Frame& f = frames_.back();
    auto& a = f.node->get_ref<Value::array_t&>();
    if (f.index < a.size()) {
      // Makes the element current and steps the index before the element is read, so nested reads
      // work on cur_ while this frame already points at the next one.
      cur_ = &a[f.index++];
      more = true;
    } else {
      more = false;
    }
    return true;
  }
  // After the declared elements of a record or a fixed array.
  bool end_exact_array() {
    // Copies the frame because pop_back destroys the original. The frame is gone even when the
    // length check below fails, so a caller must not call abort_array after this returns false.
    Frame f = frames_.back();
    frames_.pop_back();
    cur_ = f.node;
    std::size_t n = f.node->size();
    if (f.index < n) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    return true;
  }
  std::size_t elements_left() const {
    const Frame& f = frames_.back();
    return f.node->size() - f.index;
  }
  bool end_array() {
    // Makes the container itself current again, so the enclosing reader finds the node it was on
    // before the descent.
    cur_ = frames_.back().node;
    frames_.pop_back();
    return true;
  }
  void abort_array() { end_array(); }

  bool begin_object() {
    frames_.push_back(Frame{cur_, 0, cur_->get_ref<Value::object_t&>().begin()});
    return true;
  }
  bool next_key(std::string_view& key, bool& more) {
    Frame& f = frames_.back();
    auto& o = f.node->get_ref<Value::object_t&>();
    if (f.it == o.end()) {
      more = false;
      return true;
    }
    // The view points at the key inside the tree and stays valid while the object is unchanged.
    // The value becomes current right away, which is why value_start and skip_value have nothing
    // to do here.
    key = f.it->first;
    cur_ = &f.it->second;
    ++f.it;
    more = true;
    return true;
  }
  bool value_start() { return true; }
  bool end_object() {
    cur_ = frames_.back().node;
    frames_.pop_back();
    return true;
  }
  void abort_object() { end_object(); }
  bool skip_value() { return true; }
  // Takes the whole subtree by move, without copying it; the node must not be read again
  // afterwards.
  bool any(Value& out) {
    out = std::move(*cur_);
    return true;
  }
  Value* current() { return cur_; }

 private:
  struct Frame {
    Value* node;
    std::size_t index;
    Value::object_t::iterator it;
  };
  Value* cur_;
  std::vector<Frame> frames_;
  bool failed_ = false;
  Error err_;
};

// JSON text, read as it goes.
class TextSource {
 public:
  explicit TextSource(TextReader& r) : r_(r) {}

  bool scalar(Scalar& s) { return r_.scalar(s); }
  // Looks at the next character and consumes it only when it is an n. That letter can only begin
  // null, so a failure on the remaining ull returns -1, an error, rather than 0, which would send
  // the caller on to read a value whose first letter is gone.
  int take_null() {
    if (r_.skip_ws() != 'n') return 0;
    r_.eat();
    return r_.ident("ull") ? 1 : -1;
  }
  bool fail(std::string msg) { return r_.custom(std::move(msg)); }
  // Records the message and fixes its position at once, for errors that belong to the value just
  // read. Plain fail leaves the position open, to be settled by the abort call of an enclosing
  // container or at the end of read_from_text.
  bool fail_here(std::string msg) {
    r_.custom(std::move(msg));
    r_.fix_position();
    return false;
  }
  bool failed() const { return r_.failed(); }
  Error take_error() { return std::move(r_.err()); }

  // Resets first_ for the new container, overwriting the state of the enclosing one. A caller must
  // therefore hold a SavedFirst from before this call.
  bool begin_array() {
    first_ = true;
    return r_.enter('[');
  }
  // The length of a container in text is not known before it is read. Zero means unknown, so the
  // early bound checks do not fire for text and the checks inside the loops do the work.
  std::size_t size_hint() const { return 0; }
  bool next_element(bool& more) {
    bool ok = r_.next_element(first_, more);
    return ok;
  }
  bool end_exact_array() {
    r_.leave();
    return r_.end_seq();
  }
  bool end_array() {
    r_.leave();
    return r_.end_seq();
  }
  // Leaves the nesting level in every case, but unwinds the rest of the array and sets the
  // position only if the error has none yet. A position set deeper down by fail_here is thus not
  // replaced by a later one.
  void abort_array() {
    r_.leave();
    if (!r_.positioned()) {
      r_.unwind_seq();
      r_.fix_position();
    }
  }

  bool begin_object() {
    first_ = true;
    return r_.enter('{');
  }
  bool next_key(std::string_view& key, bool& more) {
    // The key is read into key_, a single buffer shared by all nesting levels. The view handed out
    // is overwritten by the next key read, including one inside the member's own value, so it must
    // be copied or finished with before that value is read.
    if (!r_.next_key(first_, more, key_)) return false;
    key = key_;
    return true;
  }
  bool value_start() { return r_.colon(); }
  bool end_object() {
    r_.leave();
    return r_.end_map();
  }
  void abort_object() {
    r_.leave();
    if (!r_.positioned()) {
      r_.unwind_map();
      r_.fix_position();
    }
  }
  bool skip_value() { return r_.ignore_value(); }
  bool any(Value& out) { return r_.value(out); }
  TextReader& reader() { return r_; }

  // Iteration state of the innermost container; saved by the codec around nested reads.
  bool first_ = true;

 private:
  TextReader& r_;
  std::string key_;
};

// ---------------------------------------------------------------------------------------
// Reading

struct PathSeg {
  // Chooses which of the other two members counts: i for an array element, name for a member.
  bool index;
  std::size_t i;
  std::string name;
};

// Carries what a read needs besides its source: whether a path is tracked, the segments down to
// the current value, and the path frozen at the first failure. With tracked false the pushes, pops
// and captures do nothing, so all callers can make them unconditionally as long as they pair them
// on success.
template <class S>
struct Ctx {
  explicit Ctx(S& s) : src(s) {}
  S& src;
  bool tracked = false;
  bool in_content = false;  // inside a tagged variant's content: {} stands for a unit
  std::vector<PathSeg> path;
  std::string failed_path;
  bool path_captured = false;

  bool fail(std::string msg) {
    capture();
    return src.fail(std::move(msg));
  }
  bool fail_here(std::string msg) {
    capture();
    return src.fail_here(std::move(msg));
  }
  // Freezes the path at the first failure only, so an outer reader that reports again cannot
  // replace the deeper path. It must run before the segments of the failing value are popped.
  void capture() {
    if (!tracked || path_captured) return;
    path_captured = true;
    failed_path = render();
  }
  void capture_if_failed() {
    if (src.failed()) capture();
  }
  // Joins the segments, with a dot before a name unless it comes first and none before an index.
  // The segments items, 2, name give items[2].name, and a path that begins with an index gives
  // [0].name. The root itself is a single dot.
  std::string render() const {
    if (path.empty()) return ".";
    std::string out;
    bool first = true;
    for (const auto& s : path) {
      if (s.index) {
        out += fmt::format("[{}]", s.i);
      } else {
        if (!first) out += '.';
        out += s.name;
      }
      first = false;
    }
    return out;
  }
  void push_key(std::string_view k) {
    // A map's key is the caller's: the path names an excerpt of a long one.
    if (tracked) path.push_back(PathSeg{false, 0, base::excerpt(k)});
  }
  void push_index(std::size_t i) {
    if (tracked) path.push_back(PathSeg{true, i, {}});
  }
  void pop() {
    if (tracked) path.pop_back();
  }
};

// A first-level iteration state for text sources; tree sources keep theirs in frames.
template <class S>
struct SavedFirst {
  S& s;
  bool saved;
  // Must be constructed before begin_array or begin_object, which overwrite first_. For a tree
  // source there is nothing to save, and the member stays false.
  explicit SavedFirst(S& src) : s(src), saved(false) {
    if constexpr (std::is_same_v<S, TextSource>) saved = src.first_;
  }
  // Restoring in the destructor covers each early return of a reader. Without it, an outer list
  // would go on with the state its inner list left behind, and its next_element call would be told
  // the wrong thing about whether an element came before.
  ~SavedFirst() {
    if constexpr (std::is_same_v<S, TextSource>) s.first_ = saved;
  }
};

template <class S>
bool read_kind(Ctx<S>& c, const Kind& k, void* out);

std::string_view int_expectation(Tag t) {
  switch (t) {
    case Tag::U8: return "u8";
    case Tag::U16: return "u16";
    case Tag::U32: return "u32";
    case Tag::U64: return "u64";
    case Tag::USize: return "usize";
    case Tag::I8: return "i8";
    case Tag::I16: return "i16";
    case Tag::I32: return "i32";
    case Tag::I64: return "i64";
    default: return "";
  }
}

// Reads one integer, checks it against the bounds of the tag and stores it with the exact width of
// the target, so the tag must match the real type behind out. Numbers with a fraction or exponent
// that arrive as F64 are refused as a wrong type, even if their value is whole.
template <class S>
bool read_integer(Ctx<S>& c, Tag t, void* out) {
  Scalar s;
  // The source has already recorded its own error here, so only the path is added. The same comma
  // form is used throughout for failures that start in the source.
  if (!c.src.scalar(s)) return c.capture(), false;
  std::string_view exp = int_expectation(t);
  // For the unsigned tags lo stays 0, so any negative number falls below it and is refused.
  std::int64_t lo = 0;
  std::uint64_t hi = 0;
  switch (t) {
    case Tag::U8: hi = 0xFF; break;
    case Tag::U16: hi = 0xFFFF; break;
    case Tag::U32: hi = 0xFFFFFFFFu; break;
    case Tag::U64:
    case Tag::USize: hi = ~0ull; break;
    case Tag::I8:
      lo = -128;
      hi = 127;
      break;
    case Tag::I16:
      lo = -32768;
      hi = 32767;
      break;
    case Tag::I32:
      lo = INT32_MIN;
      hi = INT32_MAX;
      break;
    case Tag::I64:
      lo = INT64_MIN;
      hi = INT64_MAX;
      break;
    default: break;
  }
  std::int64_t sv = 0;
  std::uint64_t uv = 0;
  bool neg = false;
  if (s.type == Scalar::Type::U64) {
    // The upper bound is tested on the unsigned value, before any cast. For I8 with 200 in the
    // input, 200 is above 127, so the error names `200` and i8 instead of storing a wrapped -56.
    if (s.u > hi)
      return c.fail_here(fmt::format("invalid value: integer `{}`, expected {}", s.u, exp));
    uv = s.u;
  } else if (s.type == Scalar::Type::I64) {
    // Only the lower bound needs a test, because a negative value cannot pass hi. For I8, -128 is
    // accepted and -129 is refused.
    if (s.i < lo)
      return c.fail_here(fmt::format("invalid value: integer `{}`, expected {}", s.i, exp));
    sv = s.i;
    neg = true;
  } else {
    return c.fail_here(invalid_type(s, exp));
  }
  switch (t) {
    case Tag::U8: *static_cast<std::uint8_t*>(out) = static_cast<std::uint8_t>(uv); break;
    case Tag::U16: *static_cast<std::uint16_t*>(out) = static_cast<std::uint16_t>(uv); break;
    case Tag::U32: *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(uv); break;
    case Tag::U64: *static_cast<std::uint64_t*>(out) = uv; break;
    case Tag::USize: static_cast<USize*>(out)->value = uv; break;
    case Tag::I8:
      *static_cast<std::int8_t*>(out) =
          static_cast<std::int8_t>(neg ? sv : static_cast<std::int64_t>(uv));
      break;
    case Tag::I16:
      *static_cast<std::int16_t*>(out) =
          static_cast<std::int16_t>(neg ? sv : static_cast<std::int64_t>(uv));
      break;
    case Tag::I32:
      *static_cast<std::int32_t*>(out) =
          static_cast<std::int32_t>(neg ? sv : static_cast<std::int64_t>(uv));
      break;
    case Tag::I64:
      *static_cast<std::int64_t*>(out) = neg ? sv : static_cast<std::int64_t>(uv);
      break;
    default: break;
  }
  return true;
}

// Accepts integers as well as floating-point numbers, so 3 and 3.0 both fill a double. Integers
// beyond 2^53 are rounded to the nearest double without an error.
template <class S>
bool read_double(Ctx<S>& c, double& out, std::string_view exp) {
  Scalar s;
  if (!c.src.scalar(s)) return c.capture(), false;
  switch (s.type) {
    case Scalar::Type::U64: out = static_cast<double>(s.u); return true;
    case Scalar::Type::I64: out = static_cast<double>(s.i); return true;
    case Scalar::Type::F64: out = s.f; return true;
    default: return c.fail_here(invalid_type(s, exp));
  }
}

template <class S>
bool read_text(Ctx<S>& c, std::string& out, std::string_view exp) {
  Scalar s;
  if (!c.src.scalar(s)) return c.capture(), false;
  if (s.type != Scalar::Type::String) return c.fail_here(invalid_type(s, exp));
  out = std::move(s.s);
  return true;
}

// A variant name given where an identifier is expected (plain enumerations, tags).
template <class S>
bool read_identifier(Ctx<S>& c, const std::vector<std::string_view>& names, std::size_t& index) {
  Scalar s;
  if (!c.src.scalar(s)) return c.capture(), false;
  if (s.type != Scalar::Type::String) return c.fail_here(invalid_type(s, "variant identifier"));
  EnumShape tmp{"", names};
  auto r = identify_variant(tmp, s.s);
  if (!r) return c.fail_here(std::move(r.error()));
  index = *r;
  return true;
}

// Accepts a variant as a plain string or as an object with that name as its single key and a unit
// as its content. The branch is chosen at compile time: a tree node is inspected in place, while
// text has to be taken character by character.
template <class S>
bool read_enum(Ctx<S>& c, const EnumOps& ops, void* out) {
  const EnumShape& shape = ops.shape();
  if constexpr (std::is_same_v<S, TreeSource>) {
    Value& v = *c.src.current();
    if (v.is_string()) {
      auto r = identify_variant(shape, v.get_ref<const std::string&>());
      if (!r) return c.fail(std::move(r.error()));
      ops.set(out, *r);
      return true;
    }
    if (v.is_object()) {
      auto& o = v.get_ref<Value::object_t&>();
      if (o.size() != 1) return c.fail("invalid value: map, expected map with a single key");
      auto r = identify_variant(shape, o.begin()->first);
      if (!r) return c.fail(std::move(r.error()));
      const Value& content = o.begin()->second;
      // Null is a unit everywhere, but an empty object only within a tagged variant's content.
      // There {"Name": {}} is accepted; elsewhere the same value is refused as a map.
      bool unit = content.is_null() || (c.in_content && content.is_object() && content.empty());
      if (!unit) {
        return c.fail(fmt::format("invalid type: {}, expected unit", describe_found(content)));
      }
      ops.set(out, *r);
      return true;
    }
    return c.fail(fmt::format("invalid type: {}, expected string or map", describe_found(v)));
  } else {
    // From text, as an enum reader of the JSON text: a string, or {"Name": null}.
    std::size_t index = 0;
    int ch = c.src.reader().skip_ws();
    if (ch == '"') {
      if (!read_identifier(c, shape.names, index)) return false;
      ops.set(out, index);
      return true;
    }
    TextReader& r = c.src.reader();
    if (ch == '{') {
      if (!r.enter('{')) return c.capture(), false;
      r.skip_ws();
      if (!read_identifier(c, shape.names, index)) return false;
      if (!r.colon()) return c.capture(), false;
      Scalar s;
      if (!r.scalar(s)) return c.capture(), false;
      if (s.type != Scalar::Type::Null) return c.fail_here(invalid_type(s, "unit"));
      int e = r.skip_ws();
      // The closing brace must follow the null directly, so a second member is an error here,
      // matching the single-key rule of the tree branch.
      if (e == '}') {
        r.eat();
      } else if (e >= 0) {
        return r.error(Code::ExpectedSomeValue);
      } else {
        return r.error(Code::EofWhileParsingObject);
      }
      r.leave();
      ops.set(out, index);
      return true;
    }
    if (ch < 0) return r.peek_error(Code::EofWhileParsingValue);
    return r.peek_error(Code::ExpectedSomeValue);
  }
}

// Appends each element to the list and reads it in place. Nothing here clears the list, so
// elements already in it stay, and after a failure the ones read so far remain, with the last
// perhaps half filled.
template <class S>
bool read_list(Ctx<S>& c, const Kind& k, void* out) {
  Scalar s;
  if (!c.src.scalar(s)) return c.capture(), false;
  if (s.type != Scalar::Type::Array) return c.fail_here(invalid_type(s, "a sequence"));
  const auto& ops = *static_cast<const ListOps*>(k.ops);
  // Taken before begin_array so that the enclosing container's state comes back on each return
  // below.
  SavedFirst<S> saved(c.src);
  if (!c.src.begin_array()) return c.capture(), false;
  auto too_long = [&] {
    c.fail_here(fmt::format("invalid length, expected at most {} elements", ops.max_elements));
    c.src.abort_array();
    return false;
  };
  if (std::size_t n = c.src.size_hint()) {
    // Known up front: a list past its bound costs nothing of its elements.
    if (ops.max_elements != 0 && n > ops.max_elements) return too_long();
    // Limits what a length alone can make the program allocate. With 16-byte elements the cap is
    // 1048576 / 16 = 65536, so a tree array of a million elements reserves 65536 and grows from
    // there. For elements larger than the cap the division gives 0, which the max below raises to
    // 1.
    std::size_t cap = ops.elem_size ? kReserveCap / ops.elem_size : n;
    ops.reserve(out, std::min(n, std::max<std::size_t>(cap, 1)));
  }
  for (std::size_t i = 0;; ++i) {
    bool more = false;
    if (!c.src.next_element(more)) return c.capture(), c.src.abort_array(), false;
    if (!more) break;
    // Checked only after the source has said there is another element, so a list of exactly the
    // maximum passes. With a maximum of 3 the error comes when i is 3, at the fourth element and
    // before it is stored. A maximum of 0 means no bound.
    if (ops.max_elements != 0 && i == ops.max_elements) return too_long();
    void* elem = ops.emplace_back(out);
    // The index is popped only after a successful read. On failure it stays, so a path rendered
    // later still leads to the element.
    c.push_index(i);
    if (!read_kind(c, *k.inner, elem)) {
      c.src.abort_array();
      return false;
    }
    c.pop();
  }
  if (!c.src.end_array()) return c.capture(), false;
  return true;
}

// Reads each value straight into the slot the map gives for its key. The bound works as in
// read_list: 0 means none, and the entry past the maximum is refused before its value is read.
template <class S>
bool read_map(Ctx<S>& c, const Kind& k, void* out) {
  Scalar s;
  if (!c.src.scalar(s)) return c.capture(), false;
  if (s.type != Scalar::Type::Object) return c.fail_here(invalid_type(s, "a map"));
  const auto& ops = *static_cast<const MapOps*>(k.ops);
  SavedFirst<S> saved(c.src);
  if (!c.src.begin_object()) return c.capture(), false;
  auto too_long = [&] {
    c.fail_here(fmt::format("invalid length, expected at most {} entries", ops.max_entries));
    c.src.abort_object();
    return false;
  };
  // Known up front: an object past its bound costs nothing of its members.
  if (ops.max_entries != 0 && c.src.size_hint() > ops.max_entries) return too_long();
  for (std::size_t i = 0;; ++i) {
    std::string_view key;
    bool more = false;
    if (!c.src.next_key(key, more)) return c.capture(), c.src.abort_object(), false;
    if (!more) break;
    if (ops.max_entries != 0 && i == ops.max_entries) return too_long();
    // An own copy is needed, since the value's read may overwrite the buffer that key points into.
    std::string owned(key);
    if (ops.check_key) {
      // A name that does not read fails where it stands, before its value.
      if (std::string error = ops.check_key(owned); !error.empty()) {
        c.fail_here(std::move(error));
        c.src.abort_object();
        return false;
      }
    }
    if (!c.src.value_start()) return c.capture(), c.src.abort_object(), false;
    // Must come before the slot call, which moves the string away.
    c.push_key(owned);
    void* slot = ops.slot(out, std::move(owned));
    if (!read_kind(c, *k.inner, slot)) {
      c.src.abort_object();
      return false;
    }
    c.pop();
  }
  if (!c.src.end_object()) return c.capture(), false;
  return true;
}

// Reads exactly count numbers into consecutive doubles, so out must have room for that many. Too
// few elements fail with the number found: two elements for a count of 3 give invalid length 2,
// expected an array of length 3. Too many are left to end_exact_array.
template <class S>
bool read_numbers(Ctx<S>& c, const Kind& k, void* out) {
  Scalar s;
  std::string exp = fmt::format("an array of length {}", k.count);
  if (!c.src.scalar(s)) return c.capture(), false;
  if (s.type != Scalar::Type::Array) return c.fail_here(invalid_type(s, exp));
  SavedFirst<S> saved(c.src);
  if (!c.src.begin_array()) return c.capture(), false;
  double* d = static_cast<double*>(out);
  for (std::size_t i = 0; i < k.count; ++i) {
    bool more = false;
    if (!c.src.next_element(more)) return c.capture(), c.src.abort_array(), false;
    if (!more) {
      c.fail(fmt::format("invalid length {}, expected {}", i, exp));
      c.src.abort_array();
      return false;
    }
    c.push_index(i);
    if (!read_double(c, d[i], "f64")) {
      c.src.abort_array();
      return false;
    }
    c.pop();
  }
  // No abort_array here: end_exact_array has closed the array on both outcomes, and a second close
  // would remove the enclosing container's frame.
  if (!c.src.end_exact_array()) return c.capture(), false;
  return true;
}

std::string struct_desc(std::string_view name, bool variant) {
  return fmt::format("{} {}", variant ? "struct variant" : "struct", name);
}

std::string struct_len_desc(std::string_view name, bool variant, std::size_t n) {
  return fmt::format("{} {} with {} element{}", variant ? "struct variant" : "struct", name, n,
                     n == 1 ? "" : "s");
}

// Finds the field's storage from its offset, so base must point at the object the shape was
// declared for, not at an enclosing one.
template <class S>
bool read_field(Ctx<S>& c, const FieldShape& f, char* base) {
  void* p = base + f.offset;
  // Skips the Optional reader, which would accept a null, and reads the inner kind directly. The
  // member may be left out, but a null that is present has to satisfy the inner kind: for a string
  // field it is refused as a wrong type.
  if (f.presence == Presence::OptionalNoNull && f.kind->tag == Tag::Optional) {
    const auto& ops = *static_cast<const OptionalOps*>(f.kind->ops);
    return read_kind(c, *f.kind->inner, ops.emplace(p));
  }
  return read_kind(c, *f.kind, p);
}

// Tells whether a field may be missing. OptionalPos depends on the form: its member may be left
// out of an object, but in an array its element has to be there.
bool takes_absence(Presence p, bool by_position) {
  switch (p) {
    case Presence::Optional:
    case Presence::OptionalNoNull:
    case Presence::Defaulted: return true;
    case Presence::OptionalPos: return !by_position;
    default: return false;
  }
}

// Object form. skip_key names a member that is not one of the fields (the tag of a variant).
template <class S>
bool read_object_fields(Ctx<S>& c, const Shape& shape, char* base, std::string_view skip_key) {
  const auto& fields = shape.fields();
  // Four 64-bit words mark up to 256 fields without an allocation; larger shapes use the vector.
  // Field 70 is bit 6 of word 1, as 70 >> 6 is 1 and 70 & 63 is 6.
  std::uint64_t seen_small[4] = {0, 0, 0, 0};
  std::vector<bool> seen_large;
  if (fields.size() > 256) seen_large.resize(fields.size());
  auto seen = [&](std::size_t i) {
    return fields.size() > 256 ? static_cast<bool>(seen_large[i])
                               : ((seen_small[i >> 6] >> (i & 63)) & 1) != 0;
  };
  auto mark = [&](std::size_t i) {
    if (fields.size() > 256) {
      seen_large[i] = true;
    } else {
      seen_small[i >> 6] |= 1ull << (i & 63);
    }
  };
  SavedFirst<S> saved(c.src);
  if (!c.src.begin_object()) return c.capture(), false;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!c.src.next_key(key, more)) return c.capture(), c.src.abort_object(), false;
    if (!more) break;
    const std::optional<std::size_t> found = find_field(shape, key);
    if (!found) {
      // The size test keeps an empty member name in a plain record from matching the empty
      // skip_key and slipping past the strict check. For a variant it lets the tag through, which
      // is not among the variant's own fields.
      if (shape.strict() && !(skip_key.size() && key == skip_key)) {
        c.fail(unknown_field(shape, key));
        c.src.abort_object();
        return false;
      }
      // An ignored member still has to be consumed. In text that means the colon and then the
      // whole value; otherwise the next key would be looked for in the middle of it.
      if (!c.src.value_start() || !c.src.skip_value()) {
        return c.capture(), c.src.abort_object(), false;
      }
      continue;
    }
    const std::size_t i = *found;
    // The test comes before the value is read, so a repeated field cannot overwrite the first one.
    if (seen(i)) {
      c.fail(fmt::format("duplicate field `{}`", key));
      c.src.abort_object();
      return false;
    }
    mark(i);
    if (!c.src.value_start()) return c.capture(), c.src.abort_object(), false;
    // Uses the declared key instead of the source's view, which the read below may overwrite.
    c.push_key(fields[i].key);
    if (!read_field(c, fields[i], base)) {
      c.src.abort_object();
      return false;
    }
    c.pop();
  }
  // Can only run after the last member, since members may come in any order. The first missing
  // field in declaration order is the one reported.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen(i) && fields[i].presence == Presence::Required) {
      c.fail(fmt::format("missing field `{}`", fields[i].key));
      c.src.abort_object();
      return false;
    }
  }
  if (!c.src.end_object()) return c.capture(), false;
  return true;
}

// Array form: the elements are the fields in declaration order, starting at the source's
// current element iteration (begin_array already done).
template <class S>
bool read_array_fields(Ctx<S>& c, const Shape& shape, char* base, std::string_view name,
                       bool variant, std::size_t first_index) {
  const auto& fields = shape.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool more = false;
    if (!c.src.next_element(more)) return c.capture(), false;
    if (!more) {
      // The array may end early if all remaining fields can do without an element. With four
      // fields, two elements given, the third Optional and the fourth Required, j stops at 3 and
      // the message reads invalid length 3, expected struct X with 4 elements.
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (!takes_absence(fields[j].presence, true)) {
          return c.fail(fmt::format("invalid length {}, expected {}", j,
                                    struct_len_desc(name, variant, fields.size())));
        }
      }
      return true;
    }
    // The path counts real positions in the array. Within a variant first_index is 1, because
    // element 0 is the tag.
    c.push_index(first_index + i);
    if (!read_field(c, fields[i], base)) return false;
    c.pop();
  }
  return true;
}

// Takes a record either as an object, matched by key, or as an array, matched by position. The
// object case returns before SavedFirst is made, as read_object_fields makes its own.
template <class S>
bool read_record(Ctx<S>& c, const Shape& shape, char* base) {
  Scalar s;
  if (!c.src.scalar(s)) return c.capture(), false;
  if (s.type == Scalar::Type::Object) return read_object_fields(c, shape, base, {});
  if (s.type != Scalar::Type::Array) {
    return c.fail_here(invalid_type(s, struct_desc(shape.name(), false)));
  }
  SavedFirst<S> saved(c.src);
  if (!c.src.begin_array()) return c.capture(), false;
  if (!read_array_fields(c, shape, base, shape.name(), false, 0)) {
    c.src.abort_array();
    return false;
  }
  if (!c.src.end_exact_array()) return c.capture(), false;
  return true;
}

// The variant's content, read from a value tree (the tagged value's own tree, or the buffer
// a text reader filled). In array form the tag has been taken already.
bool read_variant_content(Ctx<TreeSource>& c, const Shape& tagged, const Alternative& alt,
                          char* variant_base, bool array_form) {
  const Shape& vs = alt.shape();
  // The variant has to be created before its fields are read: the offsets in its shape count from
  // the address emplace returns, not from variant_base.
  char* base = static_cast<char*>(alt.emplace(variant_base));
  // The old value is kept because contents can nest; setting it to false afterwards would end the
  // {} rule too early for an outer variant.
  const bool was = c.in_content;
  c.in_content = true;
  c.push_key(alt.tag);
  bool ok;
  if (array_form) {
    ok = read_array_fields(c, vs, base, alt.name, true, 1);
    if (ok) {
      std::size_t left = c.src.elements_left();
      if (left > 0) {
        // The length in the message leaves out the tag. An array of a tag and three elements for a
        // variant with two fields has size 4, so it reports invalid length 3, expected 2 elements
        // in sequence.
        std::size_t after_tag = c.src.size_hint() - 1;
        std::size_t k = vs.fields().size();
        ok = c.fail(fmt::format("invalid length {}, expected {} element{} in sequence", after_tag,
                                k, k == 1 ? "" : "s"));
      }
    }
  } else {
    // A variant without fields has nothing to read, so the object's other members are not looked
    // at, whether or not its shape is strict.
    if (vs.fields().empty()) {
      ok = true;
    } else {
      ok = read_object_fields(c, vs, base, tagged.tag_key());
    }
  }
  if (ok) c.pop();
  c.in_content = was;
  return ok;
}

// Keeps the order of the alternatives, so an index found among the tags can be used directly on
// alternatives().
std::vector<std::string_view> tags_of(const Shape& shape) {
  std::vector<std::string_view> tags;
  for (const auto& a : shape.alternatives()) tags.push_back(a.tag);
  return tags;
}

// Reads a tagged record from a tree in two steps, first the tag and then the content of the chosen
// variant. In an object the tag may stand anywhere, since it is looked up by key; in an array it
// has to be the first element.
bool read_tagged(Ctx<TreeSource>& c, const Shape& shape, char* base) {
  char* vbase = base + shape.variant_offset;
  Value& v = *c.src.current();
  const auto tags = tags_of(shape);
  if (v.is_object()) {
    auto& o = v.get_ref<Value::object_t&>();
    // Looks the tag up without opening a frame, so the object is still current and
    // read_object_fields can walk it from the start.
    auto it = o.find(std::string(shape.tag_key()));
    if (it == o.end()) return c.fail(fmt::format("missing field `{}`", shape.tag_key()));
    if (!it->second.is_string()) {
      return c.fail(
          fmt::format("invalid type: {}, expected variant identifier", describe_found(it->second)));
    }
    EnumShape tmp{"", tags};
    auto r = identify_variant(tmp, it->second.get_ref<const std::string&>());
    if (!r) return c.fail(std::move(r.error()));
    const Alternative& alt = shape.alternatives()[*r];
    return read_variant_content(c, shape, alt, vbase, false);
  }
  if (v.is_array()) {
    c.src.begin_array();
    bool more = false;
    c.src.next_element(more);
    if (!more) {
      c.fail(fmt::format("missing field `{}`", shape.tag_key()));
      c.src.abort_array();
      return false;
    }
    std::size_t index = 0;
    if (!read_identifier(c, tags, index)) return c.src.abort_array(), false;
    const Alternative& alt = shape.alternatives()[index];
    if (!read_variant_content(c, shape, alt, vbase, true)) return c.src.abort_array(), false;
    c.src.end_array();
    return true;
  }
  return c.fail(fmt::format("invalid type: {}, expected internally tagged enum {}",
                            describe_found(v), shape.name()));
}

// From text the tagged value is taken in whole first (the tag read where it stands, the other
// members kept aside as values), then its variant is read from what was kept. Errors of that
// second step have no place of their own in the text; they take the place where the
// enclosing value ends.
bool read_tagged(Ctx<TextSource>& c, const Shape& shape, char* base) {
  TextReader& r = c.src.reader();
  char* vbase = base + shape.variant_offset;
  const auto tags = tags_of(shape);
  int ch = r.skip_ws();
  Value kept;
  std::size_t index = 0;
  bool array_form = false;
  if (ch == '{') {
    if (!r.enter('{')) return false;
    kept = Value::object();
    auto& o = kept.get_ref<Value::object_t&>();
    // This function keeps its own iteration state and does not touch the source's first_, so it
    // needs no SavedFirst.
    bool first = true;
    bool have_tag = false;
    std::string key;
    for (;;) {
      bool more = false;
      if (!r.next_key(first, more, key)) return false;
      if (!more) break;
      if (key == shape.tag_key()) {
        if (have_tag) {
          r.custom(fmt::format("duplicate field `{}`", shape.tag_key()));
          // The nesting level is left before the rest of the object is unwound, the same order
          // abort_object uses, and only then is the position fixed.
          r.leave();
          r.unwind_map();
          r.fix_position();
          return false;
        }
        // The tag is resolved on the spot, so an unknown one is reported where it stands. It is
        // not put into kept, and reading goes on because members may follow it.
        if (!r.colon() || !read_identifier(c, tags, index)) return false;
        have_tag = true;
        continue;
      }
      if (!r.colon()) return false;
      Value v;
      if (!r.value(v)) return false;
      o.insert_or_assign(key, std::move(v));
    }
    if (!have_tag) {
      r.custom(fmt::format("missing field `{}`", shape.tag_key()));
      r.leave();
      r.unwind_map();
      r.fix_position();
      return false;
    }
    r.leave();
    if (!r.end_map()) return false;
  } else if (ch == '[') {
    if (!r.enter('[')) return false;
    bool first = true;
    bool more = false;
    if (!r.next_element(first, more)) return false;
    if (!more) {
      r.custom(fmt::format("missing field `{}`", shape.tag_key()));
      r.leave();
      r.unwind_seq();
      r.fix_position();
      return false;
    }
    if (!read_identifier(c, tags, index)) return false;
    kept = Value::array();
    auto& a = kept.get_ref<Value::array_t&>();
    // The placeholder keeps the positions as they were in the text, so the elements count from 1
    // and the length reported by read_variant_content still comes out right after it subtracts the
    // tag.
    a.emplace_back(nullptr);  // where the tag stood
    for (;;) {
      if (!r.next_element(first, more)) return false;
      if (!more) break;
      a.emplace_back();
      if (!r.value(a.back())) return false;
    }
    r.leave();
    if (!r.end_seq()) return false;
    array_form = true;
  } else {
    Scalar s;
    if (!r.scalar(s)) return false;
    return c.fail_here(invalid_type(s, fmt::format("internally tagged enum {}", shape.name())));
  }
  // The tree source points into kept, which has to stay alive and unchanged until the variant has
  // been read.
  TreeSource tree(kept);
  Ctx<TreeSource> inner(tree);
  const Alternative& alt = shape.alternatives()[index];
  bool ok;
  if (array_form) {
    // Opens the buffered array and steps over the placeholder, which is the state
    // read_variant_content expects in array form.
    tree.begin_array();
    bool more = false;
    tree.next_element(more);
    ok = read_variant_content(inner, shape, alt, vbase, true);
  } else {
    ok = read_variant_content(inner, shape, alt, vbase, false);
  }
  // Only the message is carried over. It goes through c.fail, which leaves the position open,
  // because the inner source has none to give.
  if (!ok) return c.fail(tree.take_error().message);
  return true;
}

// Takes the whole value first and lets the type's own operation decide what it is. When read is
// set it is preferred, and its non-empty result becomes the message; from_value only says yes or
// no, so the message then is the general one.
template <class S>
bool read_untagged(Ctx<S>& c, const UntaggedOps& ops, void* out) {
  Value v;
  if (!c.src.any(v)) return c.capture(), false;
  if (ops.read) {
    std::string error = ops.read(v, out);
    return error.empty() ? true : c.fail(std::move(error));
  }
  if (!ops.from_value(v, out)) {
    return c.fail(fmt::format("data did not match any variant of untagged enum {}", ops.name));
  }
  return true;
}

// The single dispatch point, to which the container readers come back for each value inside them.
// The casts trust the tag: out must point at an object of the type k describes, already
// constructed, because the cases assign to it.
template <class S>
bool read_kind(Ctx<S>& c, const Kind& k, void* out) {
  switch (k.tag) {
    case Tag::String: return read_text(c, *static_cast<std::string*>(out), "a string");
    case Tag::Bool: {
      Scalar s;
      if (!c.src.scalar(s)) return c.capture(), false;
      if (s.type != Scalar::Type::Bool) return c.fail_here(invalid_type(s, "a boolean"));
      *static_cast<bool*>(out) = s.b;
      return true;
    }
    case Tag::U8:
    case Tag::U16:
    case Tag::U32:
    case Tag::U64:
    case Tag::USize:
    case Tag::I8:
    case Tag::I16:
    case Tag::I32:
    case Tag::I64: return read_integer(c, k.tag, out);
    case Tag::F32: {
      // Read as a double and then narrowed, so an F32 target gets the nearest float without any
      // notice of lost digits.
      double d = 0;
      if (!read_double(c, d, "f32")) return false;
      *static_cast<float*>(out) = static_cast<float>(d);
      return true;
    }
    case Tag::F64: return read_double(c, *static_cast<double*>(out), "f64");
    case Tag::Any:
      if (!c.src.any(*static_cast<Value*>(out))) return c.capture(), false;
      return true;
    case Tag::Uuid: {
      Scalar s;
      if (!c.src.scalar(s)) return c.capture(), false;
      if (s.type != Scalar::Type::String) {
        return c.fail_here(invalid_type(s, "a formatted UUID string"));
      }
      auto u = Uuid::parse(s.s);
      if (!u) return c.fail_here("UUID parsing failed: " + u.error());
      *static_cast<Uuid*>(out) = *u;
      return true;
    }
    case Tag::DateTime: {
      Scalar s;
      if (!c.src.scalar(s)) return c.capture(), false;
      if (s.type != Scalar::Type::String) {
        return c.fail_here(invalid_type(s, "an RFC 3339 formatted date and time string"));
      }
      auto t = DateTime::parse_rfc3339(s.s);
      if (!t) return c.fail_here(std::move(t.error()));
      *static_cast<DateTime*>(out) = *t;
      return true;
    }
    case Tag::Path: {
      std::string text;
      if (!read_text(c, text, "path string")) return false;
      *static_cast<std::filesystem::path*>(out) = std::filesystem::path(std::move(text));
      return true;
    }
    case Tag::List: return read_list(c, k, out);
    case Tag::Map: return read_map(c, k, out);
    case Tag::Numbers: return read_numbers(c, k, out);
    case Tag::Optional: {
      int n = c.src.take_null();
      if (n < 0) return c.capture(), false;
      const auto& ops = *static_cast<const OptionalOps*>(k.ops);
      // A null leaves the target as it is, so the optional must come in empty for null to mean no
      // value.
      if (n == 1) return true;
      return read_kind(c, *k.inner, ops.emplace(out));
    }
    case Tag::Record: {
      const Shape& shape = k.shape();
      if (shape.form() == Shape::Form::Tagged)
        return read_tagged(c, shape, static_cast<char*>(out));
      return read_record(c, shape, static_cast<char*>(out));
    }
    case Tag::Enum: return read_enum(c, *static_cast<const EnumOps*>(k.ops), out);
    case Tag::Untagged: return read_untagged(c, *static_cast<const UntaggedOps*>(k.ops), out);
  }
  return c.fail("unsupported kind");
}

// ---------------------------------------------------------------------------------------
// Writing

constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";

// Decides whether a writer leaves out a field. An optional without a value is left out under any
// setting but Never; IfEmpty also looks inside a present optional, so one holding an empty list is
// left out too. Kinds other than strings, lists and maps are never counted as empty.
bool omitted(const FieldShape& f, const char* p) {
  if (f.omit == Omit::Never) return false;
  const Kind* k = f.kind;
  if (k->tag == Tag::Optional) {
    const auto& ops = *static_cast<const OptionalOps*>(k->ops);
    if (!ops.has(p)) return true;
    if (f.omit != Omit::IfEmpty) return false;
    // Moves on from the optional to its content, so the emptiness test below handles wrapped and
    // plain fields alike.
    p = static_cast<const char*>(ops.get(p));
    k = k->inner;
  }
  if (f.omit != Omit::IfEmpty) return false;
  switch (k->tag) {
    case Tag::String: return reinterpret_cast<const std::string*>(p)->empty();
    case Tag::List: return static_cast<const ListOps*>(k->ops)->size(p) == 0;
    case Tag::Map: return static_cast<const MapOps*>(k->ops)->size(p) == 0;
    default: return false;
  }
}

bool to_value_kind(const Kind& k, const void* in, Value& out, Error& err);

// A non-negative integer is held unsigned, as the reader holds it.
Value signed_value(std::int64_t v) {
  return v >= 0 ? Value(static_cast<std::uint64_t>(v)) : Value(v);
}

// Writes the fields into a new object, replacing whatever out held. On failure out holds the
// fields done so far, and the caller is expected to drop it.
bool record_to_value(const Shape& shape, const char* base, Value& out, Error& err) {
  out = Value::object();
  auto& o = out.get_ref<Value::object_t&>();
  for (const auto& f : shape.fields()) {
    const char* p = base + f.offset;
    if (omitted(f, p)) continue;
    Value v;
    if (!to_value_kind(*f.kind, p, v, err)) return false;
    o.insert_or_assign(std::string(f.key), std::move(v));
  }
  return true;
}

bool to_value_kind(const Kind& k, const void* in, Value& out, Error& err) {
  switch (k.tag) {
    case Tag::String: out = *static_cast<const std::string*>(in); return true;
    case Tag::Bool: out = *static_cast<const bool*>(in); return true;
    case Tag::U8:
      out = static_cast<std::uint64_t>(*static_cast<const std::uint8_t*>(in));
      return true;
    case Tag::U16:
      out = static_cast<std::uint64_t>(*static_cast<const std::uint16_t*>(in));
      return true;
    case Tag::U32:
      out = static_cast<std::uint64_t>(*static_cast<const std::uint32_t*>(in));
      return true;
    case Tag::U64: out = *static_cast<const std::uint64_t*>(in); return true;
    case Tag::USize: out = static_cast<const USize*>(in)->value; return true;
    case Tag::I8: out = signed_value(*static_cast<const std::int8_t*>(in)); return true;
    case Tag::I16: out = signed_value(*static_cast<const std::int16_t*>(in)); return true;
    case Tag::I32: out = signed_value(*static_cast<const std::int32_t*>(in)); return true;
    case Tag::I64: out = signed_value(*static_cast<const std::int64_t*>(in)); return true;
    case Tag::F32: {
      double d = *static_cast<const float*>(in);
      // JSON has no form for NaN or infinity, so they are written as null. Reading such a field
      // back as a plain number is refused, since the number readers do not accept null.
      out = std::isfinite(d) ? Value(d) : Value(nullptr);
      return true;
    }
    case Tag::F64: {
      double d = *static_cast<const double*>(in);
      out = std::isfinite(d) ? Value(d) : Value(nullptr);
      return true;
    }
    case Tag::Any: out = *static_cast<const Value*>(in); return true;
    case Tag::Uuid: out = static_cast<const Uuid*>(in)->to_string(); return true;
    case Tag::DateTime: out = static_cast<const DateTime*>(in)->to_rfc3339(); return true;
    case Tag::Path: {
      const std::string& s = static_cast<const std::filesystem::path*>(in)->native();
      // JSON strings are Unicode text, while a native path here is a plain byte string that may
      // hold anything. Such a path fails the whole write instead of being altered.
      if (!base::is_valid_utf8(s)) {
        err.message = std::string(kBadPath);
        return false;
      }
      out = s;
      return true;
    }
    case Tag::List: {
      const auto& ops = *static_cast<const ListOps*>(k.ops);
      out = Value::array();
      auto& a = out.get_ref<Value::array_t&>();
      const std::size_t n = ops.size(in);
      a.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        a.emplace_back();
        if (!to_value_kind(*k.inner, ops.at(in, i), a.back(), err)) return false;
      }
      return true;
    }
    case Tag::Map: {
      const auto& ops = *static_cast<const MapOps*>(k.ops);
      out = Value::object();
      // The callback below has no captures and gets its state through a void pointer, so what it
      // needs is gathered here. The struct lives on this stack frame and is used only during the
      // each call.
      struct C {
        const Kind* inner;
        Value* out;
        Error* err;
        bool ok;
      } ctx{k.inner, &out, &err, true};
      ops.each(in, &ctx, [](void* p, const std::string& key, const void* v) {
        auto& cx = *static_cast<C*>(p);
        // The callback returns nothing and so cannot stop the iteration. After a failure the
        // remaining entries are passed over, and the first error is kept.
        if (!cx.ok) return;
        Value e;
        if (!to_value_kind(*cx.inner, v, e, *cx.err)) {
          cx.ok = false;
          return;
        }
        cx.out->get_ref<Value::object_t&>().insert_or_assign(key, std::move(e));
      });
      return ctx.ok;
    }
    case Tag::Numbers: {
      out = Value::array();
      const double* d = static_cast<const double*>(in);
      for (std::size_t i = 0; i < k.count; ++i) {
        out.push_back(std::isfinite(d[i]) ? Value(d[i]) : Value(nullptr));
      }
      return true;
    }
    case Tag::Optional: {
      const auto& ops = *static_cast<const OptionalOps*>(k.ops);
      if (!ops.has(in)) {
        out = nullptr;
        return true;
      }
      return to_value_kind(*k.inner, ops.get(in), out, err);
    }
    case Tag::Record: {
      const Shape& shape = k.shape();
      const char* base = static_cast<const char*>(in);
      if (shape.form() == Shape::Form::Tagged) {
        const char* vbase = base + shape.variant_offset;
        // The index of the active variant selects the alternative, so variant_index and the order
        // of alternatives() have to agree; the reader relies on the same order.
        const Alternative& alt = shape.alternatives()[shape.variant_index(vbase)];
        if (!record_to_value(alt.shape(), static_cast<const char*>(alt.get(vbase)), out, err)) {
          return false;
        }
        // Set after the fields because record_to_value starts by replacing out with a new object,
        // which would drop a tag written earlier.
        out[std::string(shape.tag_key())] = std::string(alt.tag);
        return true;
      }
      return record_to_value(shape, base, out, err);
    }
    case Tag::Enum: {
      const auto& ops = *static_cast<const EnumOps*>(k.ops);
      // at() checks the index, so a value outside the declared names throws std::out_of_range
      // instead of reading past the table.
      out = std::string(ops.shape().names.at(ops.get(in)));
      return true;
    }
    case Tag::Untagged: out = static_cast<const UntaggedOps*>(k.ops)->to_value(in); return true;
  }
  return true;
}

// Starts a new line indented by two spaces per level, so level 2 gives four. In compact output it
// does nothing, which lets the writers call it without asking.
void newline(std::string& out, bool pretty, int level) {
  if (!pretty) return;
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// A member's key and its colon, on a line of its own at `level` when pretty.
void member_key(std::string& out, std::string_view key, bool pretty, int level) {
  newline(out, pretty, level);
  append_quoted(out, key);
  out += pretty ? ": " : ":";
}

bool to_text_kind(const Kind& k, const void* in, std::string& out, bool pretty, int level,
                  Error& err);

// Writes the fields in declaration order straight to the text, after the tag when tag_key is not
// empty. On failure the text already appended stays in out, so the result must not be used.
bool record_to_text(const Shape& shape, const char* base, std::string& out, bool pretty, int level,
                    Error& err, std::string_view tag_key, std::string_view tag) {
  bool first = true;
  out += '{';
  if (!tag_key.empty()) {
    member_key(out, tag_key, pretty, level + 1);
    append_quoted(out, tag);
    first = false;
  }
  for (const auto& f : shape.fields()) {
    const char* p = base + f.offset;
    if (omitted(f, p)) continue;
    if (!first) out += ',';
    first = false;
    member_key(out, f.key, pretty, level + 1);
    if (!to_text_kind(*f.kind, p, out, pretty, level + 1, err)) return false;
  }
  // Nothing was written, as all fields were omitted or there are none. The braces then stay
  // together as {} even in indented output.
  if (first) {
    out += '}';
    return true;
  }
  newline(out, pretty, level);
  out += '}';
  return true;
}

// Writes containers directly, without building a tree for them, and hands the remaining kinds to
// to_value_kind. Here level is the depth of the value itself: its children go one deeper, and its
// closing bracket returns to it.
bool to_text_kind(const Kind& k, const void* in, std::string& out, bool pretty, int level,
                  Error& err) {
  switch (k.tag) {
    case Tag::List: {
      const auto& ops = *static_cast<const ListOps*>(k.ops);
      const std::size_t n = ops.size(in);
      if (n == 0) {
        out += "[]";
        return true;
      }
      out += '[';
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        newline(out, pretty, level + 1);
        if (!to_text_kind(*k.inner, ops.at(in, i), out, pretty, level + 1, err)) return false;
      }
      newline(out, pretty, level);
      out += ']';
      return true;
    }
    case Tag::Map: {
      const auto& ops = *static_cast<const MapOps*>(k.ops);
      if (ops.size(in) == 0) {
        out += "{}";
        return true;
      }
      struct C {
        const Kind* inner;
        std::string* out;
        bool pretty;
        int level;
        Error* err;
        bool ok;
        bool first;
      } ctx{k.inner, &out, pretty, level, &err, true, true};
      out += '{';
      ops.each(in, &ctx, [](void* p, const std::string& key, const void* v) {
        auto& cx = *static_cast<C*>(p);
        if (!cx.ok) return;
        if (!cx.first) *cx.out += ',';
        cx.first = false;
        member_key(*cx.out, key, cx.pretty, cx.level + 1);
        // Failure is only noted here; the partial text is given up once each has returned and
        // ctx.ok is tested.
        cx.ok = to_text_kind(*cx.inner, v, *cx.out, cx.pretty, cx.level + 1, *cx.err);
      });
      if (!ctx.ok) return false;
      newline(out, pretty, level);
      out += '}';
      return true;
    }
    case Tag::Optional: {
      const auto& ops = *static_cast<const OptionalOps*>(k.ops);
      if (!ops.has(in)) {
        out += "null";
        return true;
      }
      return to_text_kind(*k.inner, ops.get(in), out, pretty, level, err);
    }
    case Tag::Record: {
      const Shape& shape = k.shape();
      const char* base = static_cast<const char*>(in);
      if (shape.form() == Shape::Form::Tagged) {
        const char* vbase = base + shape.variant_offset;
        const Alternative& alt = shape.alternatives()[shape.variant_index(vbase)];
        return record_to_text(alt.shape(), static_cast<const char*>(alt.get(vbase)), out, pretty,
                              level, err, shape.tag_key(), alt.tag);
      }
      return record_to_text(shape, base, out, pretty, level, err, {}, {});
    }
    case Tag::Any: {
      const Value& v = *static_cast<const Value*>(in);
      if (pretty) {
        // Re-indent the value's own text to this depth.
        std::string s = to_indented(v);
        // A newline inside a JSON string is written as an escape, so each real one in this text is
        // layout and can be followed by extra spaces without changing the value.
        for (char ch : s) {
          out += ch;
          if (ch == '\n') out.append(static_cast<std::size_t>(level) * 2, ' ');
        }
      } else {
        append_compact(out, v);
      }
      return true;
    }
    case Tag::Untagged: {
      Value v = static_cast<const UntaggedOps*>(k.ops)->to_value(in);
      // The converted value is written as an Any, so it gets the same indentation as other free
      // values. It only has to live until the call returns.
      Kind any{Tag::Any};
      return to_text_kind(any, &v, out, pretty, level, err);
    }
    default: {
      // Scalars and fixed number arrays take the way through a Value, so both writers share one
      // set of rules for them, such as null for NaN. The compact form is used even when pretty,
      // which keeps a number array on one line.
      Value v;
      if (!to_value_kind(k, in, v, err)) return false;
      append_compact(out, v);
      return true;
    }
  }
}

}  // namespace

// Uses up the given value whether or not the read succeeds. On failure out may be partly filled,
// and the error has a path only when tracked is set.
std::expected<void, Error> read_from_value(const Kind& k, void* out, Value&& v, bool tracked) {
  Value root = std::move(v);
  TreeSource src(root);
  Ctx<TreeSource> c(src);
  c.tracked = tracked;
  if (read_kind(c, k, out)) return {};
  Error e = src.take_error();
  // Prefers the path frozen at the failure. Otherwise the segments that were not popped still
  // describe where the read stopped.
  if (tracked) e.path = c.path_captured ? c.failed_path : c.render();
  return std::unexpected(std::move(e));
}

std::expected<void, Error> read_from_text(const Kind& k, void* out, std::string_view text) {
  TextReader r(text);
  TextSource src(r);
  Ctx<TextSource> c(src);
  // The end of the document is checked only after a successful read, so trailing text turns a good
  // value into an error but does not hide an earlier one. In that case out has already been
  // filled.
  if (read_kind(c, k, out) && r.end_document()) return {};
  // Gives a position to an error that has passed through all its containers without one, before
  // the error is handed out.
  r.fix_position();
  return std::unexpected(std::move(r.err()));
}

std::expected<Value, Error> write_to_value(const Kind& k, const void* in) {
  Value out;
  Error err;
  if (!to_value_kind(k, in, out, err)) return std::unexpected(std::move(err));
  return out;
}

std::expected<std::string, Error> write_to_text(const Kind& k, const void* in, bool indented) {
  std::string out;
  Error err;
  // The error is returned in place of the text, so a caller never sees output cut off in the
  // middle.
  if (!to_text_kind(k, in, out, indented, 0, err)) return std::unexpected(std::move(err));
  return out;
}

}  // namespace detail
}  // namespace record
