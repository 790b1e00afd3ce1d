#pragma once
// The rules of setting values: the two equalities, the check of a value against its definition
// and the compare-and-set guard of the key-editing operations.
//
// eq is value equality (Int 1 equals Float 1.0, lists item by item); ne is strict inequality
// (kinds must match). They are deliberately not negations of each other: eq serves the guard and
// the history, ne the preset diff and the bundle reconcile.
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "profile/error.hpp"
#include "profile/settings/settings_schema.hpp"
#include "record/setting_value.hpp"

namespace profile::settings {

using record::SettingValue;

bool eq(const SettingValue& a, const SettingValue& b);
bool ne(const SettingValue& a, const SettingValue& b);

// "bool", "int", "float", "string", "vec".
std::string_view kind_name(const SettingValue& v);

std::expected<void, ProfileError> validate_setting_value(const SettingDef& def,
                                                         const SettingValue& value);

// What the caller believes the preset holds for a key: no own value, or this value.
struct Inherited {};
using ExpectedValue = std::variant<Inherited, SettingValue>;

// Success when the expectation holds for the preset's own value of the key; else ValueChanged
// with "inherited" or the compact JSON of each side.
std::expected<void, ProfileError> check_expected_value(
    std::string_view key, const SettingValue* current,
    const std::optional<ExpectedValue>& expected);

namespace flow_compensation_model {
// (length, factor) points of small_area_infill_flow_compensation_model: each item "length,factor";
// the first length is 0, lengths rise strictly, the last factor is 1. The error is a message.
std::expected<std::vector<std::pair<double, double>>, std::string> parse(
    const std::vector<std::string>& items);
}  // namespace flow_compensation_model

}  // namespace profile::settings
