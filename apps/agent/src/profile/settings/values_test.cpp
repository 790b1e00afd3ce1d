/*
 * Pins down the rules of setting values through their visible results: acceptance or the exact
 * error text, the two equalities, and the guard on expected values. Small helpers build a
 * definition and reduce a result to a string, so each validation case is one row of a table.
 * Because whole messages are compared, rewording an error in the profile code breaks these tests.
 */
#include "profile/settings/values.hpp"

#include <gtest/gtest.h>

namespace {

using profile::settings::SettingDef;
using record::SettingType;
using record::SettingValue;
using L = SettingValue::List;

// Sets only key and type; the rest keeps the struct's defaults, so there is no range and no
// enum_values unless a test adds them.
SettingDef def(std::string key, SettingType type) {
  SettingDef d;
  d.key = std::move(key);
  d.type = type;
  return d;
}

// Folds success and failure into one string, so a single comparison covers both the outcome and
// the message.
std::string check(const SettingDef& d, const SettingValue& v) {
  auto r = profile::settings::validate_setting_value(d, v);
  return r ? "ok" : r.error().text();
}

TEST(ValidateSettingValue, ChecksTypeRangeAndChoices) {
  auto layer = def("layer_height", SettingType::Float);
  layer.range = profile::settings::SettingRange{0.05, 0.6};
  auto loops = def("wall_loops", SettingType::Int);
  loops.range = profile::settings::SettingRange{0, 20};
  auto pattern = def("pattern", SettingType::Enum);
  pattern.enum_values = std::vector<std::string>{"grid", "gyroid"};
  // Left without enum_values on purpose of its row: the definition itself must be reported,
  // whatever the text.
  auto no_values = def("e", SettingType::Enum);
  auto area = def("area", SettingType::VecVec2);
  auto mesh = def("mesh", SettingType::VecFloat);
  auto model = def("small_area_infill_flow_compensation_model", SettingType::VecString);

  // Holds a pointer to a definition, so the definitions above must outlive the table.
  struct Case {
    const SettingDef* d;
    SettingValue v;
    std::string want;
  };
  // The literal's type picks the kind of the value: 3 is an int, 3.0 a float and "0.2" a string.
  // That is why 3 passes for wall_loops and 3.0 does not.
  const Case cases[] = {
      {&layer, 3, "setting layer_height is out of range [0.05..0.6], got 3"},
      {&layer, 0.05, "ok"},
      {&layer, 0.6, "ok"},
      {&layer, 0.049, "setting layer_height is out of range [0.05..0.6], got 0.049"},
      {&layer, "0.2", "setting layer_height expected Float, got string"},
      {&loops, 3, "ok"},
      {&loops, 3.0, "setting wall_loops expected Int, got float"},
      {&loops, 21, "setting wall_loops is out of range [0..20], got 21"},
      {&pattern, "Grid",
       "setting pattern is not in allowed enum values [\"grid\", \"gyroid\"], got Grid"},
      {&pattern, "gyroid", "ok"},
      {&pattern, true, "setting pattern expected Enum, got bool"},
      {&no_values, "x", "invalid setting value for key e: enum_values missing"},
      {&area, L{L{1, 2}, L{3}},
       "invalid setting value for key area: vec_vec2 rows must have exactly 2 entries"},
      {&area, L{L{1, 2}, 5}, "invalid setting value for key area: vec_vec2 rows must be 2-tuples"},
      {&area, L{L{"a", "b"}}, "ok"},
      {&area, L{}, "ok"},
      {&mesh, L{1, "2"}, "invalid setting value for key mesh: vec_float items must be number"},
      {&mesh, L{1, 2.5}, "ok"},
      {&mesh, 1, "setting mesh expected VecFloat, got int"},
      {&model, L{"0,0", "5,0.9", "10,1"}, "ok"},
      {&model, L{"1,0.5", "10,1"},
       "invalid setting value for key small_area_infill_flow_compensation_model: the first length "
       "must be 0, got 1"},
      {&model, L{"0,0", "10,0.9"},
       "invalid setting value for key small_area_infill_flow_compensation_model: the last factor "
       "must be 1, got 0.9"},
  };
  // Prints the value on failure, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(check(*c.d, c.v), c.want) << c.v.to_compact();
}

TEST(SettingValueEquality, ValueEqualityCrossesNumberKindsStrictDoesNot) {
  EXPECT_TRUE(profile::settings::eq(1, 1.0));
  EXPECT_TRUE(profile::settings::ne(1, 1.0));
  // The number crossing must also hold inside lists, which shows that items are compared with eq
  // itself.
  EXPECT_TRUE(profile::settings::eq(L{1}, L{1.0}));
  EXPECT_FALSE(profile::settings::eq(std::nan(""), std::nan("")));
  EXPECT_TRUE(profile::settings::eq(0.0, -0.0));
  // For ne, false means the lists are the same; the next line has a shorter list, which differs by
  // size alone.
  EXPECT_FALSE(profile::settings::ne(L{"a", 2}, L{"a", 2}));
  EXPECT_TRUE(profile::settings::ne(L{"a"}, L{"a", 2}));
  EXPECT_FALSE(profile::settings::eq("1", 1));
}

TEST(CheckExpectedValue, GuardsAgainstChangedValues) {
  using profile::settings::check_expected_value;
  SettingValue own = 0.2;
  auto text = [](auto r) { return r ? std::string("ok") : r.error().text(); };
  // Without an expectation the guard passes although the preset has its own value.
  EXPECT_EQ(text(check_expected_value("k", &own, std::nullopt)), "ok");
  EXPECT_EQ(text(check_expected_value("k", nullptr, profile::settings::Inherited{})), "ok");
  EXPECT_EQ(text(check_expected_value("k", &own, profile::settings::Inherited{})),
            "value of k changed: expected inherited, found 0.2");
  // The reverse mismatch: a value was expected but the preset has none, so the found side reads
  // "inherited".
  EXPECT_EQ(text(check_expected_value("k", nullptr, SettingValue(3))),
            "value of k changed: expected 3, found inherited");
  SettingValue three = 3;
  // Int 3 is stored and Float 3.0 expected; this passes through eq and would fail if the guard
  // used ne.
  EXPECT_EQ(text(check_expected_value("k", &three, SettingValue(3.0))), "ok");
}

}  // namespace
