/*
 * Converts a setting between JSON and a variant of bool, 64-bit integer, double, string or nested
 * list. Reading from a Value goes through convert, which picks the alternative from the JSON type
 * and calls itself for list elements. Writing has two paths, to_value for a Value tree and
 * append_compact for text, and both switch on the variant's index, so the order of its
 * alternatives must match their case numbers.
 */
#include "record/setting_value.hpp"

#include <cmath>

#include "record/json.hpp"
#include "record/number.hpp"
#include "record/record.hpp"

namespace record {
namespace {

constexpr std::string_view kNoMatch =
    "data did not match any variant of untagged enum SettingValue";

// Null and objects have no alternative and return false, as does a list with such an element at
// any depth. out is assigned only on success, because a list is built in a local first.
bool convert(const Value& v, SettingValue& out) {
  switch (v.type()) {
    case Value::value_t::boolean: out.v = v.get<bool>(); return true;
    case Value::value_t::number_integer: out.v = v.get<std::int64_t>(); return true;
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // Integers above INT64_MAX become doubles: 9223372036854775807 stays an integer,
      // 9223372036854775808 does not.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.v = static_cast<std::int64_t>(u);
      } else {
        out.v = static_cast<double>(u);
      }
      return true;
    }
    case Value::value_t::number_float: out.v = v.get<double>(); return true;
    case Value::value_t::string: out.v = v.get<std::string>(); return true;
    case Value::value_t::array: {
      SettingValue::List list;
      const auto& a = v.get_ref<const Value::array_t&>();
      list.reserve(a.size());
      for (const auto& e : a) {
        // emplace_back returns the new element, so the nested call fills it in place.
        if (!convert(e, list.emplace_back())) return false;
      }
      out.v = std::move(list);
      return true;
    }
    default: return false;
  }
}

}  // namespace

bool SettingValue::record_from_value(const Value& value, SettingValue& out) {
  return convert(value, out);
}

std::expected<SettingValue, std::string> SettingValue::from_value(const Value& value) {
  SettingValue out;
  if (!convert(value, out)) return std::unexpected(std::string(kNoMatch));
  return out;
}

std::expected<SettingValue, Error> SettingValue::from_text(std::string_view text) {
  // The qualified name is needed, since a plain from_text here would find this member instead of
  // the template.
  return record::from_text<SettingValue>(text);
}

Value SettingValue::to_value() const {
  switch (v.index()) {
    case 0: return std::get<bool>(v);
    case 1: {
      auto i = std::get<std::int64_t>(v);
      // Non-negative integers are stored as unsigned, the type the text reader also gives them, so
      // 5 has the same Value type from either source.
      return i >= 0 ? Value(static_cast<std::uint64_t>(i)) : Value(i);
    }
    case 2: {
      double d = std::get<double>(v);
      // JSON has no form for infinity or NaN, so they become null.
      return std::isfinite(d) ? Value(d) : Value(nullptr);
    }
    case 3: return std::get<std::string>(v);
    default: {
      Value a = Value::array();
      for (const auto& e : std::get<List>(v)) a.push_back(e.to_value());
      return a;
    }
  }
}

// Appends to the caller's string, so nested lists share one buffer.
void SettingValue::append_compact(std::string& out) const {
  switch (v.index()) {
    case 0: out += std::get<bool>(v) ? "true" : "false"; return;
    case 1: append_i64(out, std::get<std::int64_t>(v)); return;
    case 2: append_json_double(out, std::get<double>(v)); return;
    case 3: append_quoted(out, std::get<std::string>(v)); return;
    default: {
      out += '[';
      bool first = true;
      for (const auto& e : std::get<List>(v)) {
        if (!first) out += ',';
        first = false;
        e.append_compact(out);
      }
      out += ']';
    }
  }
}

std::string SettingValue::to_compact() const {
  std::string out;
  append_compact(out);
  return out;
}

std::expected<SettingValues, Error> setting_values_from_text(std::string_view text) {
  return record::from_text<SettingValues>(text);
}

}  // namespace record
