/*
 * Runs proposed setting changes against the embedded catalog through the screening functions and
 * pins what comes out: the accepted changes as the JSON of an edit request, the rejected ones as
 * key and reason. Numeric texts are coerced in place first and the screening then judges the same
 * vector. The order of the rules matters as much as the rules, since a change that breaks several
 * is reported with a single reason. Reasons are compared word for word, so rewording one in the
 * screening code fails these tests.
 */
#include "assistant/turn/settings.hpp"

#include <gtest/gtest.h>

#include "assistant/catalog_testing.hpp"
#include "record/json.hpp"

namespace {

using assistant::testing::embedded_catalog;
using assistant::testing::proposed_change;

namespace st = assistant::turn::settings;
using requests::ProposedChange;

// The compact JSON keeps the list's order, so one string comparison covers keys, reasons and their
// sequence.
std::string rejected_text(const st::Screened& s) {
  return record::to_compact(assistant::records::to_value(s.rejected));
}

TEST(SettingsScreening, ProjectEditAcceptsInTheWindowsFormAndRejectsInOrder) {
  // Two of the seven pass. "temperature" comes out under the key nozzle_temperature_normal, with
  // its reason trimmed and slot 0 filled in; the process setting loses its slot 2 and gets null. A
  // reason of spaces alone counts as missing.
  std::vector<ProposedChange> changes = {
      proposed_change("no_such_key", 1, "x"),
      proposed_change("printable_height", 200.0, ""),
      proposed_change("temperature", "215", "  горячее  "),
      proposed_change("sparse_infill_density", "15%", "прочность", 2),
      proposed_change("layer_height", 0.2, "   "),
      proposed_change("filament_start_gcode", "M104 S0", "проще"),
      proposed_change("wall_loops", 25, "крепче"),
  };
  // Changes the vector in place, so it has to come before the screening; the expected JSON holds
  // 215 and 15.0 as numbers although both were proposed as texts.
  st::coerce_numeric_texts(changes, embedded_catalog().defs);
  const auto screened = st::screen_changes(changes, embedded_catalog().defs, false);
  // With a null second argument the params hold the list of changes and nothing else.
  EXPECT_EQ(
      record::to_compact(st::edit_params(screened.accepted, nullptr)),
      R"({"changes":[{"key":"nozzle_temperature_normal","reason":"горячее","scope":"Filament",)"
      R"("slot_idx":0,"source":"assistant","value":215},{"key":"sparse_infill_density",)"
      R"("reason":"прочность","scope":"Process","slot_idx":null,"source":"assistant",)"
      R"("value":15.0}]})");
  // Rejections follow the input order with the accepted changes left out. printable_height also
  // lacks a reason, but the machine rule is the one reported.
  EXPECT_EQ(
      rejected_text(screened),
      R"([{"key":"no_such_key","why":"unknown setting"},)"
      R"({"key":"printable_height","why":"machine settings are not changed by the assistant"},)"
      R"({"key":"layer_height","why":"reason required"},)"
      R"({"key":"filament_start_gcode","why":"G-code templates and macros are not changed by )"
      R"(the assistant"},)"
      R"({"key":"wall_loops","why":"setting wall_loops is out of range [0..20], got 25"}])");
}

TEST(SettingsScreening, RulesApplyInTheirOrder) {
  const profile::settings::SettingDef* extruder = nullptr;
  const profile::settings::SettingDef* physical = nullptr;
  // Picks the first fitting settings from the catalog, so no key is fixed here. Macros, and
  // machine scope for the physical-only one, are skipped because those have refusals of their own
  // that could hide the rule under test.
  for (const auto& d : embedded_catalog().defs) {
    if (!extruder && d.scope == record::SettingScope::Extruder && !d.physical_only &&
        d.group != "macros") {
      extruder = &d;
    }
    if (!physical && d.physical_only && d.scope != record::SettingScope::Machine &&
        d.group != "macros") {
      physical = &d;
    }
  }
  // The rows below dereference both pointers, so the test has to end here if the catalog lacks
  // either kind.
  ASSERT_TRUE(extruder && physical);
  const record::SettingValue extruder_value = extruder->default_value;
  const struct {
    ProposedChange change;
    // Goes in as the last argument of screen_changes: the same extruder change is refused with
    // true and accepted with false.
    bool object;
    const char* why;  // null: accepted
  } cases[] = {
      // A machine setting without a reason is refused for being a machine setting.
      {proposed_change("printable_height", 200.0, ""), false,
       "machine settings are not changed by the assistant"},
      {proposed_change(extruder->key, extruder_value, "r"), true,
       "object settings accept only process-scope settings"},
      {proposed_change(extruder->key, extruder_value, "r", 1), false, nullptr},
      {proposed_change(physical->key, physical->default_value, ""), false,
       "physical-only setting: it is measured by calibration, not changed by the assistant"},
      {proposed_change("filament_start_gcode", "G28", "r"), true,
       "G-code templates and macros are not changed by the assistant"},
      {proposed_change("wall_loops", 3, "r"), true, nullptr},
      // The catalog key wins over another setting's engine name.
      {proposed_change("min_layer_time_strategy", "slowdown", "r"), false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.key);
    // Each change is screened alone, so exactly one of the two lists must hold one entry.
    const auto s = st::screen_changes({c.change}, embedded_catalog().defs, c.object);
    if (c.why == nullptr) {
      ASSERT_EQ(s.accepted.size(), 1u);
      EXPECT_TRUE(s.rejected.empty());
      EXPECT_EQ(s.accepted[0].key, c.change.key);
    } else {
      ASSERT_EQ(s.rejected.size(), 1u);
      EXPECT_EQ(s.rejected[0].why, c.why);
    }
  }
  // An extruder setting keeps the slot it was proposed with, unlike a process setting, whose slot
  // is cleared.
  auto slot = st::screen_changes({proposed_change(extruder->key, extruder_value, "r", 1)},
                                 embedded_catalog().defs, false);
  EXPECT_EQ(slot.accepted.at(0).slot_idx, 1u);
  auto process = st::screen_changes({proposed_change("min_layer_time_strategy", "slowdown", "r")},
                                    embedded_catalog().defs, false);
  EXPECT_EQ(process.accepted.at(0).scope, record::SettingScope::Process);
}

TEST(SettingsScreening, ChangesAfterTheFortiethAreRejectedWhateverTheyHold) {
  // Forty-five copies of one valid change: repeats are neither merged nor refused, so 40 are
  // accepted and the 5 at indexes 40 to 44 are not.
  std::vector<ProposedChange> changes(45, proposed_change("wall_loops", 3, "r"));
  // Index 42 is the third past the limit (42 - 40 = 2), hence rejected[2]. It has an unknown key
  // and no reason, yet gets the limit's text, so the limit is judged first.
  changes[42] = proposed_change("no_such_key", 1, "");
  const auto s = st::screen_changes(changes, embedded_catalog().defs, false);
  EXPECT_EQ(s.accepted.size(), 40u);
  ASSERT_EQ(s.rejected.size(), 5u);
  for (const auto& r : s.rejected) {
    EXPECT_EQ(r.why, "at most 40 changes per call; send the rest in a new call");
  }
  EXPECT_EQ(s.rejected[2].key, "no_such_key");
}

TEST(SettingsScreening, OnlyNumericTextsOfNumericSettingsAreCoerced) {
  std::vector<ProposedChange> changes = {
      proposed_change("wall_loops", "-", "r"),                    // no number: the text stays
      proposed_change("print_sequence", "15", "r"),               // an enum keeps its text
      proposed_change("no_such_key", "15", "r"),                  // no definition
      proposed_change("initial_layer_print_height", "0.3", "r"),  // found by the engine's name
  };
  st::coerce_numeric_texts(changes, embedded_catalog().defs);
  EXPECT_EQ(changes[0].value, record::SettingValue("-"));
  EXPECT_EQ(changes[1].value, record::SettingValue("15"));
  EXPECT_EQ(changes[2].value, record::SettingValue("15"));
  EXPECT_EQ(changes[3].value, record::SettingValue(0.3));
}

TEST(SettingsEditResult, AppliedThenRejectedOkOnlyWhenSomethingApplied) {
  // With nothing applied the result is a failure, but it still carries the reasons; an empty list
  // is written as [], not left out.
  auto none = st::edit_result({}, {{"a", "unknown setting"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(record::to_compact(none.value),
            R"({"applied":[],"rejected":[{"key":"a","why":"unknown setting"}]})");
  auto some = st::edit_result({"nozzle_temperature_normal"}, {});
  EXPECT_TRUE(some.ok);
  EXPECT_EQ(record::to_compact(some.value),
            R"({"applied":["nozzle_temperature_normal"],"rejected":[]})");
}

}  // namespace
