#pragma once
// A small strict JSON reader that keeps repeated keys and the written form of numbers, and the
// writing rules of the intake's JSON: shortest round-trip numbers with a decimal point, standard
// escaping, UTF-8 written as is.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace model_intake::json {

struct Member;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  std::string text;      // the string, or the number as written
  bool integer = false;  // a number without fraction or exponent
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeats kept
};

struct Member {
  std::string first;  // the key
  Value second;
};

// One JSON value with nothing but white space around it.
std::expected<Value, std::string> parse(std::string_view text);

// An integer from 0 to 4294967295.
std::optional<uint32_t> as_u32(const Value& v);
// Any number as a 64-bit float.
std::optional<double> as_f64(const Value& v);

void write_string(std::string& out, std::string_view s);
// The system's JSON layout of a double (shortest round trip, ".0" on whole numbers, null when
// not finite).
void write_f64(std::string& out, double d);
// Compact text of a value; object keys in ascending byte order, the later of repeated keys kept.
std::string compact(const Value& v);

}  // namespace model_intake::json
