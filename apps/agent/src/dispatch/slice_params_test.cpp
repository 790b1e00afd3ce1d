/*
 * Checks the request readers, the preflight checks and the preset id lists of slicing, along with
 * the `profile.*` calls that resolve a configuration. Many tests go through the dispatcher by
 * method name and compare either the whole refusal text or members of the JSON result, while
 * others call the `slice_params` functions directly on decoded members or hand-built sets. The
 * store-backed tests share a fixture: they bind an active set first, then derive presets or edit
 * the set, and only then resolve, since each call reads the stored state anew. Overrides and
 * preset choices travel in the request alone, so a later call without them must see the stored
 * values again.
 */
#include "dispatch/slice_params.hpp"

#include "dispatch/profile_families_testing.hpp"
#include "profile/active_set/units.hpp"
#include "profile/settings/values.hpp"

namespace dispatch {
namespace {

using nlohmann::json;
using record::PresetKind;
using testing::outcome;

// The text must be a well-formed id: the parse result is dereferenced without a check, so this
// serves constants of the tests and not input that may fail to parse.
record::Uuid uuid(const char* text) { return *record::Uuid::parse(text); }

// Adds nothing to its base, which supplies the helpers used below (`bind`, `call`, `ok`, `sql`,
// `store`); it only gives these tests a suite name of their own.
class SliceArm : public testing::ProfileFamiliesTest {};

// Nothing is bound here, so a refusal in the table must come from reading the params and not from
// the state of the active set.
TEST_F(SliceArm, PresetsReaderRefusals) {
  // The spool cases sit around the edges of an unsigned 32-bit index. 1.0 is refused although its
  // value is whole, because it is a floating JSON number, and 4294967296 is 2^32, one more than
  // such an index can hold. A refused spool is quoted as JSON, so the text "0" keeps its quotes,
  // while a refused preset id appears bare.
  struct Case {
    json presets;
    // The expected result as one string: the error code, a space and the message, or "ok" for a
    // call that succeeds.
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
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("profile.resolve_slice_once", json{{"presets", c.presets}})), c.outcome)
        << c.presets;
  }
  using slice_params::decode_members;
  // The accepting side of the same edge: 4294967295 is the largest index that fits and must arrive
  // unchanged. The null machine id beside it counts as no choice, where the number 7 in the table
  // was refused.
  auto read = slice_params::read_presets(
      decode_members(
          json{{"presets", {{"filament_spool_idx", 4294967295LL}, {"machine_preset_id", nullptr}}}})
          .presets);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->filament_spool_idx, 4294967295u);
  EXPECT_FALSE(read->machine_preset_id);
  EXPECT_TRUE(slice_params::read_presets(decode_members(json{{"presets", 5}}).presets));
  EXPECT_EQ(slice_params::read_job_id(decode_members(json{{"job_id", ""}})).error().message(),
            "invalid params: missing job_id");
  // A value of the wrong type is reported as missing here, unlike a preset id, whose refusal says
  // that it must be a string.
  EXPECT_EQ(slice_params::read_slice_file(decode_members(json{{"input", 3}})).error().message(),
            "invalid params: missing input");
  // This flag waives the nozzle check, so text that merely reads "true" must not switch it on.
  EXPECT_FALSE(slice_params::read_allow_nozzle_mismatch(
      decode_members(json{{"allow_nozzle_mismatch", "true"}})));
  EXPECT_TRUE(slice_params::read_allow_nozzle_mismatch(
      decode_members(json{{"allow_nozzle_mismatch", true}})));
  EXPECT_FALSE(slice_params::read_printer_id(decode_members(json{{"printer_id", ""}})));
}

TEST_F(SliceArm, MissingPiecesAreNamed) {
  // Bound this way the set lacks a filament preset. The call must refuse and name that piece
  // instead of resolving without it.
  bind(false);
  EXPECT_EQ(outcome(call("profile.resolve_slice_once", json::object())),
            "-32602 invalid params: nothing to slice with: no filament preset");
}

TEST_F(SliceArm, OverridesReachTheResolvedConfigurationAndNothingIsStored) {
  bind(true);
  // Overrides are a list of key and value pairs, not an object keyed by setting name.
  const json params = {
      {"project_overrides", json::array({{{"key", "layer_height"}, {"value", 0.3}}})}};
  auto result = ok("profile.resolve_slice_once", params);
  EXPECT_EQ(result["resolved_config"]["process"]["layer_height"], 0.3);
  EXPECT_EQ(result["presets"]["machine"]["name"], "Qidi X-Max 4");
  // Stops the test when the size is wrong, so that the indexing below never reaches past the
  // array.
  ASSERT_EQ(result["presets"]["filaments"].size(), 1u);
  EXPECT_EQ(result["presets"]["filaments"][0]["id"], testing::kFilamentQidi);
  EXPECT_EQ(result["presets"]["filaments"][0]["spool_idx"], 0);
  EXPECT_EQ(result["presets"]["extruders"][0]["head_idx"], 0);
  EXPECT_FALSE(result.contains("print_head_reroutes"));
  // The call changed no preset.
  auto again = ok("profile.resolve_slice_once", json::object());
  // 0.2 is the stored layer height. Seeing 0.3 here would mean that the override of the first call
  // had outlived its request.
  EXPECT_EQ(again["resolved_config"]["process"]["layer_height"], 0.2);

  EXPECT_EQ(
      outcome(call("profile.resolve_slice_once",
                   json{{"project_overrides", json::array({{{"key", "nope"}, {"value", 1}}})}})),
      "-32602 invalid params: unknown project setting: nope");
  // Index 3 is well formed, so it passes the params reader and fails only against the set, which
  // has one spool. That is why the code is -32051 and not -32602. The expected text is built by
  // `ProfileError` itself, so a change of its wording does not break this test.
  EXPECT_EQ(
      outcome(call(
          "profile.resolve_slice_once",
          json{{"presets",
                {{"filament_preset_id", testing::kFilamentRx517}, {"filament_spool_idx", 3}}}})),
      "-32051 " + profile::ProfileError::spool_not_in_set(3).text());
  EXPECT_TRUE(preset_events().empty());
}

// A selection whose configuration does not resolve still names its presets for the print that
// follows the slice: the stored set with the request's choice applied.
TEST_F(SliceArm, SelectionThatDoesNotResolveStillNamesItsPresets) {
  bind(true);
  const std::string ghost = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1bff";  // no such preset
  // Written straight into the row, so that the stored set names a process preset that does not
  // exist.
  sql("UPDATE active_set SET process_preset_id = '" + ghost + "' WHERE id = 1");
  // Establishes the premise: if this selection resolved, the cases below would no longer cover the
  // failing path.
  ASSERT_FALSE(store().resolve_slice_config_for_print(std::nullopt, {}));

  profile::store::SlicePresetOverride other_filament;
  other_filament.filament_preset_id = uuid(testing::kFilamentRx517);
  profile::store::SlicePresetOverride unknown_machine;
  unknown_machine.machine_preset_id = uuid(ghost.c_str());
  // The stored unknown process id is passed through as it stands, and a filament choice replaces
  // the filament alone. The same unknown id given in the request as the machine empties the whole
  // list. So ids of the request are looked up, while ids already in the set are not a reason to
  // drop the list.
  const struct {
    profile::store::SlicePresetOverride presets;
    std::vector<std::string> ids;
  } cases[] = {
      {{}, {testing::kMachineQidi, ghost, testing::kFilamentQidi}},
      {other_filament, {testing::kMachineQidi, ghost, testing::kFilamentRx517}},
      {unknown_machine, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slice_params::selection_preset_ids(store(), c.presets), c.ids);
  }
}

TEST_F(SliceArm, ProfileReadersResolveCompareAndLookUp) {
  bind(true);
  const json overrides = {
      {"project_overrides", json::array({{{"key", "layer_height"}, {"value", 0.3}}})}};
  auto resolved = ok("profile.resolve", overrides);
  // `profile.resolve` wraps each setting with its value and source, whereas the slice config calls
  // further down return the bare value.
  EXPECT_EQ(resolved["process"]["layer_height"]["value"], 0.3);
  EXPECT_EQ(resolved["process"]["layer_height"]["source"], "ai_suggestion");
  ASSERT_EQ(resolved["filament_context"].size(), 1u);
  EXPECT_EQ(resolved["filament_context"][0]["spool_idx"], 0);
  // Against the context shown before: an unchanged spool keeps its catalog link, a spool whose
  // material changed since loses it.
  const json shown = resolved["filament_context"];
  EXPECT_EQ(ok("profile.resolve", json{{"filament_context", shown}})["filament_context"], shown);
  json before = shown;
  before[0]["material"] = "PETG-was";
  // The expected answer differs from the first one only in the cleared link. Its material is still
  // the current one, not the "PETG-was" that the caller sent, so the caller's context is compared
  // against and not copied back.
  json changed = shown;
  changed[0]["catalog_key"] = nullptr;
  EXPECT_EQ(ok("profile.resolve", json{{"filament_context", before}})["filament_context"], changed);
  EXPECT_FALSE(ok("profile.resolve_for_print").contains("filament_context"));
  EXPECT_EQ(ok("profile.resolve_slice_config", overrides)["process"]["layer_height"], 0.3);
  EXPECT_EQ(ok("profile.resolve_slice_config_for_print", overrides)["process"]["layer_height"],
            0.3);
  EXPECT_EQ(ok("profile.validate_project_overrides", overrides), (json{{"ok", true}}));
  // The expected message comes from the validator itself, run on the same key and value, so the
  // limits of the setting are not repeated here.
  EXPECT_EQ(outcome(call("profile.validate_project_overrides",
                         json{{"project_overrides",
                               json::array({{{"key", "layer_height"}, {"value", 9}}})}})),
            "-32602 invalid params: " +
                profile::settings::validate_setting_value(
                    *store().settings_schema().find_any("layer_height"), record::SettingValue(9))
                    .error()
                    .text());

  auto diff =
      ok("profile.diff", json{{"a", testing::kFilamentQidi}, {"b", testing::kFilamentRx517}});
  // An empty diff would let the loop below pass without checking a single entry.
  ASSERT_FALSE(diff.empty());
  for (const auto& e : diff) EXPECT_NE(e["a_value"], e["b_value"]) << e;
  EXPECT_TRUE(ok("profile.diff", json{{"a", testing::kFilamentQidi}, {"b", testing::kFilamentQidi}})
                  .empty());
  EXPECT_EQ(outcome(call("profile.diff", json{{"a", testing::kFilamentQidi}})),
            "-32602 invalid params: missing b");

  auto symptom = ok("profile.suggest_settings_for_symptom", json{{"failure_mode", "stringing"}});
  ASSERT_GE(symptom.size(), 2u);
  EXPECT_EQ(symptom[0]["rank"], 1.0);
  EXPECT_EQ(symptom[1]["rank"], 2.0);
  EXPECT_EQ(symptom[0]["suggested_direction"], "investigate");
  // Names match exactly: a capitalised name is as unknown as a made-up one.
  for (const char* mode : {"rain", "Stringing", "nope"}) {
    EXPECT_EQ(outcome(call("profile.suggest_settings_for_symptom", json{{"failure_mode", mode}})),
              std::string("-32603 internal: invalid failure_mode: ") + mode);
  }
}

// The second spool gets a filament with a fan speed of its own, 30 against the first's 100, so
// that a process setting applied to one spool only, or losing to a filament's own value, would
// show.
TEST_F(SliceArm, ProcessSettingsStandInForTheirFilamentSettingsInEverySpool) {
  bind(true);
  auto quiet = store().derive_preset(uuid(testing::kFilamentQidi), PresetKind::Filament, "quiet");
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(store().set_value(*quiet, "fan_max_speed", record::SettingValue(30),
                                profile::store::WriteCaller::User, {}));
  // The count is raised before spool 1 is bound, so that the index already belongs to the set.
  ASSERT_TRUE(profile::active_set::set_spool_count(*store().connection(), 2));
  ASSERT_TRUE(
      profile::active_set::set_spool(*store().connection(), 1,
                                     {.filament = *quiet,
                                      .head = 0u,
                                      .machine_slot = profile::active_set::kClearMachineSlot,
                                      .origin = record::BindingOrigin::User}));
  auto filaments = [&](const json& params) {
    return ok("profile.resolve_slice_once", params)["resolved_config"]["filaments"];
  };
  // At their catalog defaults the process settings leave each filament's own value.
  auto plain = filaments(json::object());
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0]["fan_max_speed"], 100);
  EXPECT_EQ(plain[1]["fan_max_speed"], 30);

  // These are process keys, and the filament keys checked below have other names:
  // `overhang_fan_speed` 77 must appear as `fan_max_speed`, and `slow_down_layer_time` 9.5 lands
  // in two filament keys at once.
  const json overrides = {
      {"project_overrides",
       json::array({{{"key", "overhang_fan_speed"}, {"value", 77}},
                    {{"key", "slow_down_layer_time"}, {"value", 9.5}},
                    {{"key", "min_layer_time_strategy"}, {"value", "park_and_wait"}}})}};
  auto set = filaments(overrides);
  ASSERT_EQ(set.size(), 2u);
  // Both spools must read 77, including the one whose own preset says 30. The dump is cut to 200
  // characters to keep a failure readable.
  for (const auto& f : set) {
    EXPECT_EQ(f["fan_max_speed"], 77) << f.dump().substr(0, 200);
    EXPECT_EQ(f["filament_min_layer_time"], 9.5);
    EXPECT_EQ(f["slowdown_below_layer_time"], 9.5);  // the engine-named copy agrees
    EXPECT_EQ(f["filament_min_layer_time_strategy"], "park_and_wait");
  }
}

// A two-head set printing with its second head, whose extruder and filament differ from the
// first's.
TEST_F(SliceArm, TheConfigurationNamesTheSpoolOfThePrintHeadAndWhatTheEngineLeavesOut) {
  bind(true);
  auto wide = store().derive_preset(uuid(testing::kExtruderQidi), PresetKind::Extruder, "wide");
  ASSERT_TRUE(wide);
  for (const auto& [key, value] : std::vector<std::pair<std::string, record::SettingValue>>{
           {"retraction_length", record::SettingValue(1.5)},
           {"extruder_clearance_radius", record::SettingValue(47.5)},
           {"extruder_clearance_height_to_rod", record::SettingValue(31.0)}}) {
    ASSERT_TRUE(store().set_value(*wide, key, value, profile::store::WriteCaller::User, {})) << key;
  }
  // Written as the calibration caller, unlike the user settings above; the value must come back
  // under "calibration" when this head prints.
  ASSERT_TRUE(store().set_value(*wide, "z_offset_default", record::SettingValue(0.15),
                                profile::store::WriteCaller::Calibration, {}));
  auto hot = store().derive_preset(uuid(testing::kFilamentQidi), PresetKind::Filament, "hot");
  ASSERT_TRUE(hot);
  ASSERT_TRUE(store().set_value(*hot, "nozzle_temperature_normal",
                                record::SettingValue(std::int64_t{240}),
                                profile::store::WriteCaller::User, {}));
  // The order matters: the second head has to exist before it is bound, and it is bound before it
  // is chosen as the print head.
  ASSERT_TRUE(profile::active_set::set_extruder_count(*store().connection(), 2, true));
  ASSERT_TRUE(profile::active_set::bind_head(*store().connection(), 1, *wide, *hot,
                                             record::BindingOrigin::User));
  ASSERT_TRUE(profile::active_set::set_print_head(*store().connection(), 1));

  const json overrides = {{"project_overrides",
                           json::array({{{"key", "travel_acceleration"}, {"value", 9000.0}},
                                        {{"key", "sparse_infill_pattern"}, {"value", "zigzag"}}})}};
  auto config = ok("profile.resolve_slice_once", overrides)["resolved_config"];
  EXPECT_EQ(config["print_head"], 1);
  EXPECT_EQ(config["print_head_spool"], 1);
  EXPECT_EQ(config["calibration"], (json{{"z_offset_default", 0.15}}));
  ASSERT_EQ(config["extruders"].size(), 2u);
  // Picks out the few settings that tell the heads apart, so that one comparison covers them
  // together and a failure prints them all.
  auto head = [&](std::size_t i) {
    const json& e = config["extruders"][i];
    return json{{"retraction_length", e["retraction_length"]},
                {"extruder_clearance_radius", e["extruder_clearance_radius"]},
                {"extruder_clearance_height_to_rod", e["extruder_clearance_height_to_rod"]},
                {"nozzle_temperature", e["nozzle_temperature"]}};
  };
  EXPECT_EQ(head(0), (json{{"retraction_length", 0.8},
                           {"extruder_clearance_radius", 20.0},
                           {"extruder_clearance_height_to_rod", 20.0},
                           {"nozzle_temperature", 215}}));
  // The temperature is listed under the extruder but comes from the filament bound to it: "hot"
  // sets 240, while the first head keeps 215.
  EXPECT_EQ(head(1), (json{{"retraction_length", 1.5},
                           {"extruder_clearance_radius", 47.5},
                           {"extruder_clearance_height_to_rod", 31.0},
                           {"nozzle_temperature", 240}}));
  // JSON arrays compare in order, and the entries do not follow the request, which gave
  // `travel_acceleration` first. One entry names the value used instead; the other has no
  // counterpart in the engine.
  EXPECT_EQ(config["unsupported_settings"],
            (json::array({{{"key", "sparse_infill_pattern"},
                           {"reason",
                            "\"zigzag\" is not supported by the slicing engine, \"rectilinear\" "
                            "used"}},
                          {{"key", "travel_acceleration"},
                           {"reason",
                            "not supported by the slicing engine (the engine has no travel "
                            "acceleration; travel runs at the default acceleration)"}}})));

  // Printing with every head: no print head, no spool named.
  ASSERT_TRUE(profile::active_set::set_print_head(*store().connection(), std::nullopt));
  auto all = ok("profile.resolve_slice_once", json::object())["resolved_config"];
  EXPECT_FALSE(all.contains("print_head"));
  EXPECT_FALSE(all.contains("print_head_spool"));
  // The second head still stores 0.15, but with no print head chosen its offset is not taken and
  // the result is 0.0.
  EXPECT_EQ(all["calibration"], (json{{"z_offset_default", 0.0}}));
  EXPECT_EQ(all["unsupported_settings"], json::array());
}

TEST_F(SliceArm, NozzleOfTheProcessAgainstTheHead) {
  bind(true);
  auto wide = store().derive_preset(uuid(testing::kProcessQidi), PresetKind::Process, "0.6");
  ASSERT_TRUE(wide);
  // The nozzle the process expects is this setting, stored as text. The preset's name "0.6" plays
  // no part in the conflict.
  ASSERT_TRUE(store().set_value(*wide, "process_for_nozzle", record::SettingValue("0.6"),
                                profile::store::WriteCaller::User, {}));
  // The process is chosen by the request alone, so the check has to judge the selection after the
  // choice is applied, not the stored set.
  const json presets = {{"process_preset_id", wide->to_string()}};
  const std::string mismatch =
      "-32032 nozzle mismatch — head 1: process expects 0.6 mm, extruder has 0.4 mm; pass "
      "allow_nozzle_mismatch to slice anyway";
  EXPECT_EQ(outcome(call("profile.resolve_slice_once", json{{"presets", presets}})), mismatch);
  EXPECT_EQ(outcome(call("profile.resolve_slice_once",
                         json{{"presets", presets}, {"allow_nozzle_mismatch", "true"}})),
            mismatch);
  EXPECT_EQ(outcome(call("profile.resolve_slice_once",
                         json{{"presets", presets}, {"allow_nozzle_mismatch", true}})),
            "ok");
  // `profile.resolve` reports the conflict in its result and does not refuse, even without the
  // flag. The expected size is a number here, although the setting holds text.
  auto resolved = ok("profile.resolve", json{{"presets", presets}});
  ASSERT_EQ(resolved["nozzle_conflicts"].size(), 1u);
  EXPECT_EQ(resolved["nozzle_conflicts"][0]["expected"], 0.6);
}

// Needs no store: the checks read only the structs they are given, so the sets are built by hand.
TEST(SlicePreflight, FirstSpoolLoneHeadAndJobPresets) {
  const auto pla = uuid(testing::kFilamentQidi);
  const auto petg = uuid(testing::kFilamentRx517);
  profile::active_set::ActiveSet set;
  set.machine_preset_id = uuid(testing::kMachineQidi);
  set.extruder_count = 2;
  // Spool 0 is empty on head 0, and both loaded spools sit on head 1. Each check below turns on
  // that split.
  set.spools = {{.spool_idx = 0, .head_idx = 0},
                {.spool_idx = 1, .filament_preset_id = pla, .head_idx = 1},
                {.spool_idx = 2, .filament_preset_id = petg, .head_idx = 1}};
  const std::string empty_first =
      "invalid params: на первой катушке нет материала: файл резался бы умолчаниями схемы";
  EXPECT_EQ(slice_params::check_first_spool(set).error().message(), empty_first);
  // A chosen print head, no filament at all, or a loaded first spool: nothing to say.
  auto chosen = set;
  chosen.print_head = 1;
  EXPECT_TRUE(slice_params::check_first_spool(chosen));
  auto bare = set;
  for (auto& s : bare.spools) s.filament_preset_id.reset();
  EXPECT_TRUE(slice_params::check_first_spool(bare));
  EXPECT_TRUE(slice_params::check_first_spool({}));

  profile::resolve::ResolvedConfig config;
  // Without a print-head plan each loaded spool counts. The empty spool and the unset process are
  // left out and leave no blank entries.
  EXPECT_EQ(slice_params::job_preset_ids(set, config),
            (std::vector<std::string>{testing::kMachineQidi, testing::kFilamentQidi,
                                      testing::kFilamentRx517}));
  // The plan prints with head 0, whose only spool is empty, so the filaments on head 1 drop out
  // and the machine is left alone.
  config.print_head_plan = profile::resolve::PrintHeadPlan{{0, 1, 1}, 0, 0, false};
  EXPECT_EQ(slice_params::job_preset_ids(set, config),
            std::vector<std::string>{testing::kMachineQidi});
  // The message counts heads from one, so head 0 of the plan is called head 1.
  EXPECT_EQ(slice_params::check_lone_head(config).error().code(), -32034);
  EXPECT_EQ(slice_params::check_lone_head(config).error().message(),
            "head 1 prints alone but has no filament loaded");
  // Flipping this flag is enough to pass: the check goes by the plan and does not look at the
  // spools again.
  config.print_head_plan->has_filament = true;
  EXPECT_TRUE(slice_params::check_lone_head(config));
}

}  // namespace
}  // namespace dispatch
