#pragma once
// The value of one print setting: a boolean, a signed 64-bit integer, a double, a text or a
// list of setting values, as the bare JSON value (no tag). Read by trying the forms in that
// order, so 1 is an integer, 1.0 and 2e3 are doubles, 9223372036854775808 and -0 are doubles.
// Anything else fails with "data did not match any variant of untagged enum SettingValue".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "record/error.hpp"
#include "record/value.hpp"

namespace record {

struct SettingValue {
  using List = std::vector<SettingValue>;
  std::variant<bool, std::int64_t, double, std::string, List> v;

  SettingValue() : v(false) {}
  SettingValue(bool b) : v(b) {}
  SettingValue(std::int64_t i) : v(i) {}
  SettingValue(int i) : v(static_cast<std::int64_t>(i)) {}
  SettingValue(double d) : v(d) {}
  SettingValue(std::string s) : v(std::move(s)) {}
  SettingValue(const char* s) : v(std::string(s)) {}
  SettingValue(List l) : v(std::move(l)) {}

  bool is_bool() const { return v.index() == 0; }
  bool is_int() const { return v.index() == 1; }
  bool is_float() const { return v.index() == 2; }
  bool is_text() const { return v.index() == 3; }
  bool is_list() const { return v.index() == 4; }

  // Reading from a value tree; null, objects and lists holding them match no form.
  static std::expected<SettingValue, std::string> from_value(const Value& value);
  // Reading a whole text as one value; errors carry line and column.
  static std::expected<SettingValue, Error> from_text(std::string_view text);

  Value to_value() const;          // non-finite doubles become null
  std::string to_compact() const;  // the text stored in the change log
  void append_compact(std::string& out) const;

  friend bool operator==(const SettingValue&, const SettingValue&) = default;

  // Hooks of the record codec (untagged value).
  static constexpr std::string_view record_untagged_name = "SettingValue";
  static bool record_from_value(const Value& value, SettingValue& out);
  static Value record_to_value(const SettingValue& in) { return in.to_value(); }
};

using SettingValues = std::unordered_map<std::string, SettingValue>;

// A JSON object of setting values, from text (a repeated key keeps its last value).
std::expected<SettingValues, Error> setting_values_from_text(std::string_view text);

}  // namespace record
