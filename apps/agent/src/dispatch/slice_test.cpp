/*
 * Drives the slice-side RPC methods through the fixture's call, ok and outcome helpers, comparing
 * whole error strings (code plus message) for refusals and picked JSON fields for successes. The
 * first test also calls the slice::read_* parameter readers directly. The others first bind
 * presets in the store, because resolution starts from what is active there and lays the call's
 * overrides on top. That binding is the state the later calls in a test share, so one call can
 * show whether an earlier one left anything behind.
 */
#include "dispatch/slice.hpp"

#include "dispatch/profile_arms_test_fixture.hpp"
#include "profile/values.hpp"

namespace dispatch {
namespace {

using nlohmann::json;
using record::PresetKind;
using testing::outcome;

// Dereferences the parse result unchecked, so pass only text known to be a valid id, such as the
// fixture's constants.
record::Uuid uuid(const char* text) { return *record::Uuid::parse(text); }

class SliceArm : public testing::ProfileArmsTest {
 protected:
  // Activates a machine and a process preset, then sets head 0's extruder, with or without a
  // filament. It returns void because gtest's ASSERT macros need that.
  void bind(bool with_filament) {
    ASSERT_TRUE(store().activate_preset(PresetKind::Machine, uuid(testing::kMachineQidi)));
    ASSERT_TRUE(store().activate_preset(PresetKind::Process, uuid(testing::kProcessQidi)));
    std::optional<record::Uuid> filament;
    if (with_filament) filament = uuid(testing::kFilamentQidi);
    ASSERT_TRUE(store().set_head_filament(0, uuid(testing::kExtruderQidi), filament,
                                          record::BindingOrigin::User));
  }
};

// Each refusal names the field and echoes the offending value as JSON: 1.0 keeps its decimal point
// and "0" its quotes, so neither a whole-valued float nor a numeric string passes for a spool
// index.
TEST_F(SliceArm, PresetsReaderRefusals) {
  struct Case {
    json presets;
    std::string outcome;
  } cases[] = {
      {json{{"machine_preset_id", 7}}, "-32602 invalid params: machine_preset_id must be a string"},
      {json{{"process_preset_id", "x"}},
       "-32602 invalid params: process_preset_id is not a preset id: x"},
      {json{{"filament_spool_idx", 1.0}},
       "-32602 invalid params: filament_spool_idx is not a spool: 1.0"},
      {json{{"filament_spool_idx", -1}},
       "-32602 invalid params: filament_spool_idx is not a spool: -1"},
      {json{{"filament_spool_idx", 4294967296LL}},
       "-32602 invalid params: filament_spool_idx is not a spool: 4294967296"},
      {json{{"filament_spool_idx", "0"}},
       "-32602 invalid params: filament_spool_idx is not a spool: \"0\""},
      // The first failure in field order.
      {json{{"filament_preset_id", 1}, {"machine_preset_id", "y"}},
       "-32602 invalid params: machine_preset_id is not a preset id: y"},
  };
  // The presets are streamed into the failure message, since the rows share this one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("profile.resolve_slice_once", json{{"presets", c.presets}})), c.outcome)
        << c.presets;
  }
  // 4294967295 is the largest 32-bit unsigned value and is accepted, while 4294967296 in the table
  // above is refused. An explicit null id reads as absent instead of failing.
  auto read = slice::read_presets(
      json{{"presets", {{"filament_spool_idx", 4294967295LL}, {"machine_preset_id", nullptr}}}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->filament_spool_idx, 4294967295u);
  EXPECT_FALSE(read->machine_preset_id);
  // A presets value that is not an object still reads successfully, unlike a bad field inside one.
  EXPECT_TRUE(slice::read_presets(json{{"presets", 5}}));
  EXPECT_EQ(slice::read_job_id(json{{"job_id", ""}}).error().message(),
            "invalid params: missing job_id");
  EXPECT_EQ(slice::read_slice_file(json{{"input", 3}}).error().message(),
            "invalid params: missing input");
  // The string "true" does not switch the allowance on; the JSON boolean does.
  EXPECT_FALSE(slice::read_allow_nozzle_mismatch(json{{"allow_nozzle_mismatch", "true"}}));
  EXPECT_TRUE(slice::read_allow_nozzle_mismatch(json{{"allow_nozzle_mismatch", true}}));
  EXPECT_FALSE(slice::read_printer_id(json{{"printer_id", ""}}));
}

// Machine, process and extruder are bound here, so the filament is the one piece left to report.
TEST_F(SliceArm, MissingPiecesAreNamed) {
  bind(false);
  EXPECT_EQ(outcome(call("profile.resolve_slice_once", json::object())),
            "-32602 invalid params: nothing to slice with: no filament preset");
}

// Resolves with layer_height 0.3, then again without overrides: getting 0.2 the second time shows
// that the first value lived for one call only.
TEST_F(SliceArm, OverridesReachTheResolvedConfigurationAndNothingIsStored) {
  bind(true);
  const json params = {
      {"project_overrides", json::array({{{"key", "layer_height"}, {"value", 0.3}}})}};
  auto result = ok("profile.resolve_slice_once", params);
  EXPECT_EQ(result["resolved_config"]["process"]["layer_height"], 0.3);
  EXPECT_EQ(result["presets"]["machine"]["name"], "Qidi X-Max 4");
  // Stops the test before element 0 is indexed below.
  ASSERT_EQ(result["presets"]["filaments"].size(), 1u);
  EXPECT_EQ(result["presets"]["filaments"][0]["id"], testing::kFilamentQidi);
  EXPECT_EQ(result["presets"]["filaments"][0]["spool_idx"], 0);
  EXPECT_EQ(result["presets"]["extruders"][0]["head_idx"], 0);
  EXPECT_FALSE(result.contains("print_head_reroutes"));
  // The call changed no preset.
  auto again = ok("profile.resolve_slice_once", json::object());
  EXPECT_EQ(again["resolved_config"]["process"]["layer_height"], 0.2);

  EXPECT_EQ(
      outcome(call("profile.resolve_slice_once",
                   json{{"project_overrides", json::array({{{"key", "nope"}, {"value", 1}}})}})),
      "-32602 invalid params: unknown project setting: nope");
  // Only head 0 is bound, and its filament resolved as spool 0 above, so naming spool 3 is refused
  // with the profile error's own text.
  EXPECT_EQ(
      outcome(call(
          "profile.resolve_slice_once",
          json{{"presets",
                {{"filament_preset_id", testing::kFilamentRx517}, {"filament_spool_idx", 3}}}})),
      "-32051 " + profile::ProfileError::spool_not_in_set(3).text());
  // Checked last, so it covers the successful calls and the refused ones together.
  EXPECT_TRUE(preset_events().empty());
}

TEST_F(SliceArm, ProfileReadersResolveCompareAndLookUp) {
  bind(true);
  const json overrides = {
      {"project_overrides", json::array({{{"key", "layer_height"}, {"value", 0.3}}})}};
  auto resolved = ok("profile.resolve", overrides);
  // This method wraps each setting as a value with its source, whereas
  // profile.resolve_slice_config below returns the bare value for the same override.
  EXPECT_EQ(resolved["process"]["layer_height"]["value"], 0.3);
  EXPECT_EQ(resolved["process"]["layer_height"]["source"], "ai_suggestion");
  ASSERT_EQ(resolved["filament_context"].size(), 1u);
  EXPECT_EQ(resolved["filament_context"][0]["spool_idx"], 0);
  EXPECT_FALSE(ok("profile.resolve_for_print").contains("filament_context"));
  EXPECT_EQ(ok("profile.resolve_slice_config", overrides)["process"]["layer_height"], 0.3);
  EXPECT_EQ(ok("profile.validate_project_overrides", overrides), (json{{"ok", true}}));
  // The expected text comes from the validator itself, so the test pins the code and prefix
  // without repeating the setting's limits.
  EXPECT_EQ(outcome(call("profile.validate_project_overrides",
                         json{{"project_overrides",
                               json::array({{{"key", "layer_height"}, {"value", 9}}})}})),
            "-32602 invalid params: " +
                profile::validate_setting_value(*store().settings_schema().find_any("layer_height"),
                                                record::SettingValue(9))
                    .error()
                    .text());

  auto diff =
      ok("profile.diff", json{{"a", testing::kFilamentQidi}, {"b", testing::kFilamentRx517}});
  // Without this check an empty diff would let the loop below pass having compared nothing.
  ASSERT_FALSE(diff.empty());
  for (const auto& e : diff) EXPECT_NE(e["a_value"], e["b_value"]) << e;
  EXPECT_TRUE(ok("profile.diff", json{{"a", testing::kFilamentQidi}, {"b", testing::kFilamentQidi}})
                  .empty());
  EXPECT_EQ(outcome(call("profile.diff", json{{"a", testing::kFilamentQidi}})),
            "-32602 invalid params: missing b");

  auto symptom = ok("profile.suggest_settings_for_symptom", json{{"failure_mode", "stringing"}});
  // Guards the two lookups below; ranks start at 1 and follow list order.
  ASSERT_GE(symptom.size(), 2u);
  EXPECT_EQ(symptom[0]["rank"], 1.0);
  EXPECT_EQ(symptom[1]["rank"], 2.0);
  EXPECT_EQ(symptom[0]["suggested_direction"], "investigate");
  EXPECT_EQ(outcome(call("profile.suggest_settings_for_symptom", json{{"failure_mode", "rain"}})),
            "-32602 invalid params: unknown failure_mode: rain");
}

}  // namespace
}  // namespace dispatch
