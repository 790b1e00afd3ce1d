/*
 * Compares setting values, checks them against their definitions and guards edits against a value
 * that changed meanwhile. validate_setting_value tests the kind first and then the rule of the
 * type: bounds for single numbers, choices for enums, item shapes for lists, and the point rules
 * of flow_compensation_model::parse for one key. check_expected_value relies on eq, so an Int and
 * a Float of the same value count as unchanged. Everything works on its arguments alone, with no
 * shared state, and failures come back as values.
 */
#include "profile/settings/values.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "record/enums.hpp"
#include "record/number.hpp"

namespace profile::settings {
namespace {

using List = SettingValue::List;

// Null when v holds another kind; callers use that as the kind test. The pointer refers into v.
const std::int64_t* as_int(const SettingValue& v) { return std::get_if<std::int64_t>(&v.v); }
const double* as_float(const SettingValue& v) { return std::get_if<double>(&v.v); }

// Precondition: v is an int or a float, since the float pointer is dereferenced without a test.
std::string number_text(const SettingValue& v) {
  if (const auto* i = as_int(v)) return std::to_string(*i);
  return record::plain_double(*as_float(v));
}

// Both bounds are inclusive: with 0.05 to 0.6, 0.05 and 0.6 pass and 0.049 fails. Without a range
// every number passes. The caller must already have made sure that v is a number.
std::expected<void, ProfileError> check_range(const SettingDef& def, const SettingValue& v) {
  if (!def.range) return {};
  double x = as_int(v) ? static_cast<double>(*as_int(v)) : *as_float(v);
  // A NaN fails neither comparison, as in any ordered check; NaN never reaches a file as a
  // number anyway (it is written as null).
  if (def.range->min > x || x > def.range->max) {
    return std::unexpected(
        ProfileError::out_of_range(def.key, def.range->min, def.range->max, number_text(v)));
  }
  return {};
}

// The whole trimmed text must be a number: " 0.9 " gives 0.9, while "0.9x" and "" give none.
// std::from_chars ignores the locale but accepts "inf" and "nan", so a caller that needs finite
// numbers must check for that.
std::optional<double> parse_double(std::string_view s) {
  s = base::trim_white_space(s);
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string_view kind_name(const SettingValue& v) {
  // Indexed by the position of the held alternative, so the order must match the variant in
  // SettingValue, as must the case numbers in eq and ne.
  static constexpr std::string_view kNames[] = {"bool", "int", "float", "string", "vec"};
  return kNames[v.v.index()];
}

bool eq(const SettingValue& a, const SettingValue& b) {
  // Mixed number pairs are settled before the kinds are compared, or Int 1 and Float 1.0 would
  // differ by index. The int is converted to double, so beyond 2^53 neighbouring integers can
  // equal the same float.
  if (const auto* ai = as_int(a)) {
    if (const auto* bf = as_float(b)) return static_cast<double>(*ai) == *bf;
  }
  if (const auto* af = as_float(a)) {
    if (const auto* bi = as_int(b)) return *af == static_cast<double>(*bi);
  }
  // Only the two number kinds cross over; a bool true is not equal to Int 1.
  if (a.v.index() != b.v.index()) return false;
  switch (a.v.index()) {
    case 0: return std::get<bool>(a.v) == std::get<bool>(b.v);
    case 1: return *as_int(a) == *as_int(b);
    case 2: return *as_float(a) == *as_float(b);
    case 3: return std::get<std::string>(a.v) == std::get<std::string>(b.v);
    default: {
      const auto& la = std::get<List>(a.v);
      const auto& lb = std::get<List>(b.v);
      if (la.size() != lb.size()) return false;
      for (std::size_t i = 0; i < la.size(); ++i) {
        // Items go through eq again, so [1] equals [1.0] at any depth.
        if (!eq(la[i], lb[i])) return false;
      }
      return true;
    }
  }
}

bool ne(const SettingValue& a, const SettingValue& b) {
  // Kinds are compared first and without exception, so Int 1 and Float 1.0 are different here
  // although eq calls them equal.
  if (a.v.index() != b.v.index()) return true;
  switch (a.v.index()) {
    case 0: return std::get<bool>(a.v) != std::get<bool>(b.v);
    case 1: return *as_int(a) != *as_int(b);
    // NaN differs even from itself, while 0.0 and -0.0 do not differ.
    case 2: return !(*as_float(a) == *as_float(b));
    case 3: return std::get<std::string>(a.v) != std::get<std::string>(b.v);
    default: {
      const auto& la = std::get<List>(a.v);
      const auto& lb = std::get<List>(b.v);
      if (la.size() != lb.size()) return true;
      for (std::size_t i = 0; i < la.size(); ++i) {
        if (ne(la[i], lb[i])) return true;
      }
      return false;
    }
  }
}

std::expected<void, ProfileError> validate_setting_value(const SettingDef& def,
                                                         const SettingValue& value) {
  using T = record::SettingType;
  auto wrong = [&](std::string_view expected) {
    return std::unexpected(ProfileError::wrong_type(def.key, expected, kind_name(value)));
  };
  switch (def.type) {
    case T::Int:
      if (!value.is_int()) return wrong("Int");
      return check_range(def, value);
    case T::Float:
      // An int is accepted for a Float setting, but a float is not accepted for an Int one, not
      // even 3.0.
      if (!value.is_int() && !value.is_float()) return wrong("Float");
      return check_range(def, value);
    case T::Bool:
      if (!value.is_bool()) return wrong("Bool");
      return {};
    case T::String:
      if (!value.is_text()) return wrong("String");
      return {};
    case T::Enum: {
      if (!value.is_text()) return wrong("Enum");
      // This error concerns the definition, not the value: without a list of choices no text can
      // be accepted.
      if (!def.enum_values) {
        return std::unexpected(ProfileError::invalid_value(def.key, "enum_values missing"));
      }
      const auto& text = std::get<std::string>(value.v);
      for (const auto& allowed : *def.enum_values) {
        // The match is exact and case-sensitive, so "Grid" is refused where "grid" is allowed.
        if (allowed == text) return {};
      }
      return std::unexpected(ProfileError::enum_violation(def.key, text, *def.enum_values));
    }
    case T::VecFloat: {
      if (!value.is_list()) return wrong("VecFloat");
      for (const auto& item : std::get<List>(value.v)) {
        if (!item.is_int() && !item.is_float()) {
          return std::unexpected(
              ProfileError::invalid_value(def.key, "vec_float items must be number"));
        }
      }
      return {};
    }
    case T::VecString: {
      if (!value.is_list()) return wrong("VecString");
      std::vector<std::string> items;
      for (const auto& item : std::get<List>(value.v)) {
        if (!item.is_text()) {
          return std::unexpected(
              ProfileError::invalid_value(def.key, "vec_string items must be string"));
        }
        items.push_back(std::get<std::string>(item.v));
      }
      // One key has rules beyond its type. The parsed points are dropped; only the error message
      // is used.
      if (def.key == "small_area_infill_flow_compensation_model") {
        auto parsed = flow_compensation_model::parse(items);
        if (!parsed) return std::unexpected(ProfileError::invalid_value(def.key, parsed.error()));
      }
      return {};
    }
    case T::VecVec2: {
      if (!value.is_list()) return wrong("VecVec2");
      for (const auto& row : std::get<List>(value.v)) {
        if (!row.is_list()) {
          return std::unexpected(
              ProfileError::invalid_value(def.key, "vec_vec2 rows must be 2-tuples"));
        }
        // Only the row length is checked, not the kind of the two entries, so [["a", "b"]] passes.
        // An empty outer list passes too.
        if (std::get<List>(row.v).size() != 2) {
          return std::unexpected(
              ProfileError::invalid_value(def.key, "vec_vec2 rows must have exactly 2 entries"));
        }
      }
      return {};
    }
  }
  return {};
}

std::expected<void, ProfileError> check_expected_value(
    std::string_view key, const SettingValue* current,
    const std::optional<ExpectedValue>& expected) {
  // No expectation means the caller asked for no guard.
  if (!expected) return {};
  if (std::holds_alternative<Inherited>(*expected)) {
    // Inherited holds only while the preset has no value of its own; an own value fails even if it
    // equals what would be inherited.
    if (current == nullptr) return {};
  } else if (current != nullptr && eq(std::get<SettingValue>(*expected), *current)) {
    return {};
  }
  std::string want = std::holds_alternative<Inherited>(*expected)
                         ? std::string("inherited")
                         : std::get<SettingValue>(*expected).to_compact();
  std::string found = current == nullptr ? std::string("inherited") : current->to_compact();
  return std::unexpected(ProfileError::value_changed(key, want, found));
}

namespace flow_compensation_model {

// Each point is checked against the one before it, and the first bad item ends the parse. "0,0",
// "5,0.9", "10,1" gives three points; an empty list gives none and succeeds.
std::expected<std::vector<std::pair<double, double>>, std::string> parse(
    const std::vector<std::string>& items) {
  std::vector<std::pair<double, double>> points;
  for (const auto& item : items) {
    // Splits at the first comma, so "1,2,3" leaves "2,3" as the factor, which does not parse.
    // Without a comma both numbers stay empty and the next check reports the item.
    auto comma = item.find(',');
    std::optional<double> length;
    std::optional<double> factor;
    if (comma != std::string::npos) {
      length = parse_double(std::string_view(item).substr(0, comma));
      factor = parse_double(std::string_view(item).substr(comma + 1));
    }
    if (!length || !factor || !std::isfinite(*length) || !std::isfinite(*factor)) {
      return std::unexpected(
          fmt::format("flow compensation point \"{}\" is not \"length,factor\"", item));
    }
    if (points.empty() && *length != 0.0) {
      return std::unexpected(
          fmt::format("the first length must be 0, got {}", record::plain_double(*length)));
    }
    // Strictly greater, so a repeated length is refused as well as a falling one.
    if (!points.empty() && !(*length > points.back().first)) {
      return std::unexpected(fmt::format("lengths must increase: {} after {}",
                                         record::plain_double(*length),
                                         record::plain_double(points.back().first)));
    }
    points.emplace_back(*length, *factor);
  }
  // Checked after the loop because only then is the last point known. The comparison is exact, and
  // a single "0,1" meets both end rules.
  if (!points.empty() && points.back().second != 1.0) {
    return std::unexpected(fmt::format("the last factor must be 1, got {}",
                                       record::plain_double(points.back().second)));
  }
  return points;
}

}  // namespace flow_compensation_model
}  // namespace profile::settings
