/*
 * Holds the option table against the two lists it has to agree with, the shipped catalog and the
 * help of the installed engine, and then runs whole documents through the translation. The table
 * tests go over rows, option names and enum values; the translation tests build a document with
 * document() or two_heads() and compare the resulting options, warnings and notes. Engine help is
 * read through engine_help(), and engine_names() is derived from it, so these tests need a working
 * engine at engine_path(). An engine upgrade that renames an option or drops an enum value shows
 * up here.
 */
#include "option_table.hpp"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine.hpp"
#include "translate.hpp"

namespace {

using nlohmann::json;
using slicer_daemon::Form;

// Reading the help starts the engine, so the map is a static filled on the first call. Tests in
// the same process share it, and the reference stays good for as long as they run.
const std::map<std::string, std::string>& engine_help() {
  static const auto help = slicer_daemon::engine_option_help(slicer_daemon::engine_path());
  return help;
}

std::set<std::string> engine_names() {
  std::set<std::string> names;
  for (const auto& [name, text] : engine_help()) names.insert(name);
  return names;
}

// The values an engine option lists in its help, "(a, b, c; default: a)"; empty when it lists
// none (numbers, texts and switches).
std::set<std::string> listed_values(const std::string& text) {
  // Traced for "Pattern. (a, b, c; default: a)": `end` is the semicolon before "default:", `open`
  // the parenthesis before the a, and `list` becomes "a, b, c".
  std::set<std::string> out;
  auto end = text.rfind("; default:");
  // A number's help such as "(mm, default: 0.3)" has a comma before "default:", not a semicolon,
  // and leaves here with an empty set.
  if (end == std::string::npos) return out;
  // Searching backwards from `end` finds the parenthesis nearest to the list and passes over
  // others earlier in the description.
  auto open = text.rfind('(', end);
  std::string list = text.substr(open + 1, end - open - 1);
  // A single entry, such as a unit, is not a choice of values, so it counts as no list.
  if (list.find(", ") == std::string::npos) return out;
  for (std::size_t at = 0; at <= list.size();) {
    auto comma = list.find(", ", at);
    // For the last value `comma` is npos; the length is then far too large and substr stops at the
    // end of the list.
    out.insert(list.substr(at, comma - at));
    // Must come before the step below: npos + 2 wraps round to 1, and the loop would start over
    // without end.
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  return out;
}

// Every setting the daemon is handed, whether the catalog names an engine setting for it or not;
// only the agent's own (agent-only and naming none) stay out of the table.
TEST(OptionTable, AccountsForEveryCatalogSettingThatReachesTheEngineAndNothingElse) {
  // The check goes both ways. First each catalog setting that reaches the daemon must have a row,
  // then each row must belong to such a setting, so neither a new setting nor a leftover row goes
  // unnoticed.
  const auto& defs = slicer_daemon::shipped_catalog()["defs"];
  std::set<std::string> reaching;
  for (const auto& d : defs) {
    // contains() has to come first: on a const json, operator[] with a missing key is undefined
    // behaviour.
    const bool named = d.contains("libslic3r_key") && d["libslic3r_key"].is_string();
    // Both conditions are needed. An agent-only setting that does name an engine setting still
    // reaches the daemon and needs a row.
    if (d.value("agent_only", false) && !named) continue;
    const std::string key = d["key"];
    reaching.insert(key);
    const auto* row = slicer_daemon::find_option_row(key);
    EXPECT_NE(row, nullptr) << key << " reaches the daemon but has no row in the option table";
  }
  std::set<std::string> seen;
  for (const auto& row : slicer_daemon::option_table()) {
    const std::string key(row.key);
    // insert() reports false in `second` when the key is already there, which is how a duplicate
    // row is caught.
    EXPECT_TRUE(seen.insert(key).second) << key << " has two rows";
    EXPECT_TRUE(reaching.contains(key)) << key << " is no catalog setting that reaches the daemon";
    if (row.form == Form::kNone || row.form == Form::kImplied || row.form == Form::kUnused) {
      EXPECT_TRUE(row.option.empty()) << key;
      // Holds in both directions: kNone and kImplied must give a reason, and kUnused, which is
      // never reported, must not carry one.
      EXPECT_EQ(row.note.empty(), row.form == Form::kUnused)
          << key << " is marked without equivalent but gives no reason";
      if (row.form == Form::kImplied) {
        // The '|' divides the values the engine already behaves like from the reason given for the
        // others; without it the note cannot be split.
        EXPECT_NE(row.note.find('|'), std::string_view::npos) << key;
      }
    } else {
      EXPECT_FALSE(row.option.empty()) << key;
    }
  }
}

// The settings without an engine name in the catalog that the engine has an option of the same
// meaning for, and those it has a look-alike for that means something else.
TEST(OptionTable, SettingsWithoutAnEngineNameGoToTheEnginesOptionOfTheSameMeaning) {
  const auto& help = engine_help();
  // Ends the test when the listing is empty or cut short; otherwise each option below would be
  // reported as missing and hide the real cause.
  ASSERT_GT(help.size(), 200u) << "the engine's option list could not be read";
  // Written out by hand instead of being taken from the table, so that a row pointed at another
  // option by mistake makes the comparison fail.
  const std::map<std::string, std::string> same = {
      {"spiral_mode", "spiral_vase"},
      {"elefant_foot_compensation", "elefant_foot_compensation"},
      {"filament_density", "filament_density"},
      {"filament_color_hex", "filament_colour"},
      {"wall_sequence", "external_perimeters_first"},
      {"support_type", "support_material_auto"},
      {"support_style", "support_material_style"},
      {"support_interface_top_layers", "support_material_interface_layers"},
      {"support_interface_bottom_layers", "support_material_bottom_interface_layers"},
      {"support_interface_pattern", "support_material_interface_pattern"},
      {"support_interface_spacing", "support_material_interface_spacing"},
      {"support_base_pattern", "support_material_pattern"},
      {"support_object_xy_distance", "support_material_xy_spacing"},
      {"enforce_support_layers", "support_material_enforce_layers"},
      {"raft_layers", "raft_layers"},
      {"raft_contact_distance", "raft_contact_distance"},
      {"raft_expansion", "raft_expansion"},
      {"raft_first_layer_density", "raft_first_layer_density"},
      {"raft_first_layer_expansion", "raft_first_layer_expansion"},
      {"brim_object_gap", "brim_separation"},
      {"draft_shield", "draft_shield"},
      {"skirt_distance", "skirt_distance"},
      {"skirt_height", "skirt_height"},
      {"fuzzy_skin", "fuzzy_skin"},
      {"fuzzy_skin_thickness", "fuzzy_skin_thickness"},
      {"fuzzy_skin_point_distance", "fuzzy_skin_point_dist"},
      {"full_fan_speed_layer", "full_fan_speed_layer"},
      {"fan_cooling_layer_time", "fan_below_layer_time"},
      {"top_shell_thickness", "top_solid_min_thickness"},
      {"bottom_shell_thickness", "bottom_solid_min_thickness"},
      {"detect_thin_wall", "thin_walls"},
      {"wall_transition_angle", "wall_transition_angle"},
      {"wall_transition_length", "wall_transition_length"},
      {"wall_transition_filter_deviation", "wall_transition_filter_deviation"},
      {"wall_distribution_count", "wall_distribution_count"},
      {"min_bead_width", "min_bead_width"},
      {"min_feature_size", "min_feature_size"},
      {"bridge_angle", "bridge_angle"},
      {"bridge_flow", "bridge_flow_ratio"},
      {"infill_anchor", "infill_anchor"},
      {"top_surface_pattern", "top_fill_pattern"},
      {"bottom_surface_pattern", "bottom_fill_pattern"},
      {"gcode_label_objects", "gcode_label_objects"},
      {"gcode_comments", "gcode_comments"},
      {"z_offset_default", "z_offset"},
  };
  std::map<std::string, std::string> got;
  for (const auto& [key, option] : same) {
    const auto* row = slicer_daemon::find_option_row(key);
    // The marker keeps a missing row in the comparison as a visible difference, and spares a null
    // pointer from being followed.
    got[key] = row == nullptr ? "(no row)" : std::string(row->option);
    // Checks the expected name itself against the engine; without this the table and this list
    // could agree on an option that no longer exists.
    EXPECT_TRUE(help.contains(option)) << key << ": the engine lists no " << option;
  }
  EXPECT_EQ(got, same);
  // The engine's size compensation resizes the outline and its holes together.
  for (const char* key : {"xy_hole_compensation", "xy_contour_compensation"}) {
    const auto* row = slicer_daemon::find_option_row(key);
    ASSERT_NE(row, nullptr) << key;
    // With form kNone a changed value is reported as unsupported. Mapping either key to the
    // engine's one size option would move the outline and the holes together.
    EXPECT_EQ(row->form, Form::kNone) << key;
  }
}

TEST(OptionTable, EveryMappedOptionIsOneTheInstalledEngineLists) {
  const auto& help = engine_help();
  ASSERT_GT(help.size(), 200u) << "the engine's option list could not be read";
  for (const auto& row : slicer_daemon::option_table()) {
    // Rows of the forms kNone, kImplied and kUnused have no option to look up.
    if (row.option.empty()) continue;
    EXPECT_TRUE(help.contains(std::string(row.option)))
        << row.key << " maps to " << row.option << ", which the engine does not list";
  }
  // Options the translation writes besides the rows.
  for (const char* extra : {"ironing", "gcode_substitutions"}) EXPECT_TRUE(help.contains(extra));
}

// An enum row goes wrong in two ways: its map lacks a catalog value, or it names an engine value
// the installed version does not accept. Both are tried here for each value the catalog allows, so
// a value added to the catalog needs a pair in the map.
TEST(OptionTable, EveryCatalogEnumValueMapsToAValueTheEngineTakes) {
  const auto& help = engine_help();
  for (const auto& d : slicer_daemon::shipped_catalog()["defs"]) {
    const auto* row = slicer_daemon::find_option_row(d["key"].get<std::string>());
    // A missing row is passed over because the first table test already reports it. Other forms
    // have no value map.
    if (row == nullptr || row->form != Form::kEnum) continue;
    std::vector<std::string> values;
    // A bool setting has no enum_values in this walk; its map is keyed by the texts "false" and
    // "true".
    if (d["type"] == "bool")
      values = {"false", "true"};
    else
      for (const auto& v : d["enum_values"]) values.push_back(v);
    // at() throws for an option the help lacks, which fails the test at once instead of passing
    // for an option without listed values.
    auto allowed = listed_values(help.at(std::string(row->option)));
    for (const auto& v : values) {
      // "none" has no place among the engine's ironing types. The translation writes ironing=0 for
      // it and leaves ironing_type out, as the conversion cases below expect.
      if (row->key == "ironing_type" && v == "none") continue;  // turns "ironing" off instead
      auto mapped = slicer_daemon::enum_value(*row, v);
      // Has to stop the test here, since `mapped` is dereferenced below.
      ASSERT_TRUE(mapped) << row->key << ": \"" << v << "\" has no engine value";
      // An engine switch lists no values in its help, so only "0" and "1" are accepted.
      // gap_fill_target is such a case: its "topbottom" becomes gap_fill_enabled=1.
      if (allowed.empty()) {
        EXPECT_TRUE(mapped->value == "0" || mapped->value == "1") << row->key << " " << v;
      } else {
        EXPECT_TRUE(allowed.contains(std::string(mapped->value)))
            << row->key << ": \"" << v << "\" maps to \"" << mapped->value
            << "\", which the engine does not take";
      }
    }
  }
}

// The document the agent sends, reduced to what a case needs.
json document(json machine, json extruder, json filament, json process) {
  // The extruder and the filament are each wrapped in a list of one, so both sit at index 0, the
  // spool used when the document names no print head.
  return {{"machine", std::move(machine)},
          {"extruders", json::array({std::move(extruder)})},
          {"filaments", json::array({std::move(filament)})},
          {"process", std::move(process)}};
}

TEST(TranslateConfig, ConversionsOfTheTable) {
  // Options and warnings are judged differently. Only the options a case names are looked at, so
  // the translation may write others; the warnings must match as a whole and in order, so a case
  // with an empty list demands silence.
  struct Case {
    std::string name;
    json doc;
    std::map<std::string, std::string> options;  // expected among the options ("" = absent)
    std::vector<std::string> warnings;           // the warnings, in the order met
  };
  // An empty object, for sections a case has nothing to say about; a default-made json would be
  // null instead.
  const json no = json::object();
  // A density of 15.0 is written "15%", while bridge_flow 95.0 becomes the factor "0.95".
  // raft_layers 3 stays "3" only with enable_raft set, else it is "0". "monotonicline" is silent
  // for the top, where it is the catalog's default, and reported for the bottom. Klipper's
  // substitution is four quoted items: a pattern, an empty replacement, "r" and a note. The
  // pattern takes a G21 line together with its line break, so nothing of it remains. Its
  // backslashes are doubled twice, for the C++ literal and for the quoted item.
  const std::vector<Case> cases = {
      {"klipper runs the legacy Marlin flavour without its units line",
       document({{"gcode_flavor", "klipper"}, {"emit_machine_limits_to_gcode", true}}, no, no, no),
       {{"gcode_flavor", "marlin"},
        {"gcode_substitutions",
         "\"^G21\\\\b[^\\\\n]*\\\\n\";\"\";\"r\";\"Klipper works in millimetres\""},
        {"machine_limits_usage", "time_estimate_only"}},
       {"emit_machine_limits_to_gcode: Klipper takes its limits from its own configuration, "
        "none written"}},
      {"marlin2 and reprap keep their own flavours",
       document({{"gcode_flavor", "reprap"}, {"emit_machine_limits_to_gcode", true}}, no, no, no),
       {{"gcode_flavor", "reprapfirmware"},
        {"gcode_substitutions", ""},
        {"machine_limits_usage", "emit_to_gcode"}},
       {}},
      {"a filament override never reaches the engine as a number",
       document(no, {{"retraction_length", 0.6}, {"retraction_speed", 35.0}},
                {{"filament_retraction_length", 0.0}, {"filament_retraction_speed", 0.0}}, no),
       {{"retract_length", "0.6"},
        {"retract_speed", "35"},
        {"filament_retract_length", "nil"},
        {"filament_retract_speed", "nil"}},
       {}},
      {"a speed of 0 would write F0",
       document(no, {{"retraction_speed", 0.0}}, no, {{"travel_speed", -5.0}}),
       {{"retract_speed", ""}, {"travel_speed", ""}},
       {"retraction_speed: 0 would stop the printer, the engine's default used",
        "travel_speed: -5 would stop the printer, the engine's default used"}},
      {"renames, percentages, the bed and the height",
       document({{"printable_area", {{0, 0}, {390, 0}, {390, 390}, {0, 390}}},
                 {"printable_height", 340.0}},
                {{"z_hop", 0.4}, {"nozzle_diameter", 0.4}},
                {{"nozzle_temperature_normal", 215}, {"fan_max_speed", 100}},
                {{"wall_loops", 3}, {"sparse_infill_density", 15.0}, {"enable_support", false}}),
       {{"bed_shape", "0x0,390x0,390x390,0x390"},
        {"max_print_height", "340"},
        {"retract_lift", "0.4"},
        {"temperature", "215"},
        {"max_fan_speed", "100"},
        {"perimeters", "3"},
        {"fill_density", "15%"},
        {"support_material", "0"}},
       {}},
      {"enum values the engine lacks take the closest one and say so",
       document(no, no, no,
                {{"sparse_infill_pattern", "zigzag"},
                 {"gap_fill_target", "topbottom"},
                 {"brim_type", "brim_ears"}}),
       {{"fill_pattern", "rectilinear"}, {"gap_fill_enabled", "1"}, {"brim_type", "outer_only"}},
       {"brim_type: \"brim_ears\" is not supported by the slicing engine, \"outer_only\" used",
        "gap_fill_target: \"topbottom\" is not supported by the slicing engine, \"1\" used",
        "sparse_infill_pattern: \"zigzag\" is not supported by the slicing engine, "
        "\"rectilinear\" used"}},
      {"ironing is switched as well as placed",
       document(no, no, no, {{"ironing_type", "all_solid"}}),
       {{"ironing", "1"}, {"ironing_type", "solid"}},
       {}},
      {"no ironing leaves the place alone",
       document(no, no, no, {{"ironing_type", "none"}}),
       {{"ironing", "0"}, {"ironing_type", ""}},
       {}},
      {"a setting without equivalent is reported only when it was changed",
       document(no, no, no, {{"travel_acceleration", 9000.0}, {"seam_slope_type", "none"}}),
       {},
       {"travel_acceleration: not supported by the slicing engine (the engine has no travel "
        "acceleration; travel runs at the default acceleration)"}},
      {"per-extruder texts are quoted items, also when empty",
       document(no, no, {{"filament_start_gcode", ""}, {"filament_notes", "say \"hi\"\nbye"}}, no),
       {{"start_filament_gcode", "\"\""}, {"filament_notes", "\"say \\\"hi\\\"\\nbye\""}},
       {}},
      {"what the engine does anyway is not reported, anything else is",
       document(no, {{"z_hop_types", "normal"}, {"retract_lift_enforce", "top_only"}},
                {{"chamber_temperature_target", 0}, {"filament_vendor", "Acme"}}, no),
       {},
       {"retract_lift_enforce: \"top_only\" is not supported by the slicing engine (the engine "
        "lifts over every surface)"}},
      {"a chamber temperature is reported",
       document(no, {{"z_hop_types", "spiral"}}, {{"chamber_temperature_target", 45}}, no),
       {},
       {"z_hop_types: \"spiral\" is not supported by the slicing engine (the engine lifts "
        "straight up; z_hop alone sets the lift)",
        "chamber_temperature_target: \"45\" is not supported by the slicing engine (the engine "
        "has no chamber heater; a start G-code can heat the chamber)"}},
      {"vase mode, elephant foot and other settings without an engine name",
       document(no, no, {{"filament_density", 1.27}},
                {{"spiral_mode", true},
                 {"elefant_foot_compensation", 0.25},
                 {"bridge_flow", 95.0},
                 {"raft_first_layer_density", 80.0},
                 {"enable_raft", true},
                 {"raft_layers", 3},
                 {"wall_sequence", "outer wall/inner wall"},
                 {"support_object_xy_distance", 0.5},
                 {"fuzzy_skin", "allwalls"}}),
       {{"spiral_vase", "1"},
        {"elefant_foot_compensation", "0.25"},
        {"filament_density", "1.27"},
        {"bridge_flow_ratio", "0.95"},
        {"raft_first_layer_density", "80%"},
        {"raft_layers", "3"},
        {"external_perimeters_first", "1"},
        {"support_material_xy_spacing", "0.5"},
        {"fuzzy_skin", "all"}},
       {"fuzzy_skin: \"allwalls\" is not supported by the slicing engine, \"all\" used"}},
      {"a raft the process does not enable has no layers",
       document(no, no, no, {{"raft_layers", 3}}),
       {{"raft_layers", "0"}},
       {}},
      {"hole compensation is no size compensation of the whole outline",
       document(no, no, no, {{"xy_hole_compensation", 0.1}, {"xy_contour_compensation", 0.0}}),
       {{"xy_size_compensation", ""}},
       {"xy_hole_compensation: not supported by the slicing engine (the engine cannot resize "
        "holes apart from the outline)"}},
      {"the catalog's defaults are not reported, also where the engine comes closest",
       document(no, {{"travel_slope", 0.0}}, no,
                {{"top_surface_pattern", "monotonicline"}, {"seam_gap", "10%"}}),
       {{"top_fill_pattern", "monotonic"}},
       {}},
      {"a changed value the engine comes closest to is reported",
       document(
           no, {{"travel_slope", 1.5}}, no,
           {{"bottom_surface_pattern", "monotonicline"}, {"elefant_foot_compensation_layers", 3}}),
       {{"bottom_fill_pattern", "monotonic"}},
       {"travel_slope: not supported by the slicing engine (the engine lifts straight up; z_hop "
        "alone sets the lift)",
        "bottom_surface_pattern: \"monotonicline\" is not supported by the slicing engine, "
        "\"monotonic\" used",
        "elefant_foot_compensation_layers: \"3\" is not supported by the slicing engine (the "
        "engine compensates the first layer only)"}},
      {"the head's print volume reaches the daemon; the agent's own settings do not",
       document({{"machine_model", "X"}, {"machine_notes", "call Ann"}},
                {{"extruder_printable_height", 300.0},
                 {"extruder_printable_area", {{0, 0}, {300, 0}, {300, 300}}},
                 {"hotend_id", "h2"}},
                no, {{"enable_raft", true}}),
       {{"printer_notes", ""}},
       {"extruder_printable_area: not supported by the slicing engine (the engine has one print "
        "volume for every extruder (printable_area))",
        "extruder_printable_height: not supported by the slicing engine (the engine has one "
        "print volume for every extruder (printable_height))"}},
      {"support filaments other than the printing spool's are reported",
       document(no, no, no, {{"support_filament_index", 2}, {"support_interface_filament", 1}}),
       {},
       {"support_filament_index: not supported by the slicing engine (the slice prints "
        "everything with the filament of its print head)"}},
      {"start G-code placeholders in the catalog's names become the engine's",
       document(
           {{"machine_start_gcode",
             "G28\nM190 S[bed_temperature_initial_layer]\n"
             "M109 S{nozzle_temperature_initial_layer[0]}\nM104 S[first_layer_temperature_0]"}},
           no, no, no),
       {{"start_gcode",
         "G28\\nM190 S[first_layer_bed_temperature]\\nM109 S{first_layer_temperature[0]}\\n"
         "M104 S[first_layer_temperature_0]"}},
       {}},
  };
  const auto names = engine_names();
  for (const auto& c : cases) {
    auto out = slicer_daemon::translate_config(c.doc, slicer_daemon::shipped_catalog(), names);
    for (const auto& [option, text] : c.options) {
      auto it = out.options.find(option);
      // An empty expected text means the option must be absent. An option written with a quoted
      // empty item is a different thing and is expected as two quote characters.
      if (text.empty()) {
        // Reading it->second is sound here: the message is only built when the check fails, and
        // then `it` points at an entry.
        EXPECT_EQ(it, out.options.end()) << c.name << ": " << option << " = " << it->second;
      } else {
        // Ends the whole test, not just this case, because the next line follows `it`.
        ASSERT_NE(it, out.options.end()) << c.name << ": no " << option;
        EXPECT_EQ(it->second, text) << c.name << ": " << option;
      }
    }
    EXPECT_EQ(out.warnings, c.warnings) << c.name;
  }
}

TEST(TranslateConfig, ThePrintingHeadsCalibratedZOffsetIsTheEngines) {
  auto doc = document(json::object(), json::object(), json::object(), json::object());
  // The offset comes from a section of its own beside the four that document() builds; the catalog
  // key is the same one the table maps to z_offset.
  doc["calibration"] = {{"z_offset_default", 0.15}};
  auto out = slicer_daemon::translate_config(doc, slicer_daemon::shipped_catalog(), engine_names());
  // operator[] adds an empty text when the option is missing, so that case fails as a plain
  // mismatch with "0.15".
  EXPECT_EQ(out.options["z_offset"], "0.15");
  EXPECT_EQ(out.warnings, std::vector<std::string>{});
}

TEST(TranslateConfig, PlaceholdersNobodyKnowsAreNotedForTheEnginesFailure) {
  auto doc = document({{"machine_end_gcode", "M104 S0\nM140 S[bed_temp_of_doom]\n[layer_num]"}},
                      json::object(), json::object(), json::object());
  auto out = slicer_daemon::translate_config(doc, slicer_daemon::shipped_catalog(), engine_names());
  // Exactly one note is expected. [layer_num] sits in the same G-code and must not be noted.
  EXPECT_EQ(out.placeholder_notes,
            std::vector<std::string>{
                "machine_end_gcode: placeholder [bed_temp_of_doom] is not known to the slicing "
                "engine"});
  // The unknown placeholder stays in the text as it was; the note does not replace or remove it.
  // Line breaks become a backslash and an n, which keeps the value on one line.
  EXPECT_EQ(out.options["end_gcode"], "M104 S0\\nM140 S[bed_temp_of_doom]\\n[layer_num]");
}

// Two heads that differ in everything the engine is handed per head.
json two_heads() {
  // The values differ between the heads, so one taken from the wrong list entry shows in the
  // result: 215 and PLA belong to the first head, 240 and PETG to the second.
  json doc = document(
      json::object(),
      {{"nozzle_diameter", 0.4}, {"retraction_length", 0.8}, {"extruder_clearance_radius", 20.0}},
      {{"nozzle_temperature_normal", 215}, {"filament_type", "PLA"}}, json::object());
  // Only this head has extruder_clearance_height_to_rod, which lets a test see whether a value
  // leaks into a slice for the first head.
  doc["extruders"].push_back({{"nozzle_diameter", 0.6},
                              {"retraction_length", 1.5},
                              {"extruder_clearance_radius", 47.5},
                              {"extruder_clearance_height_to_rod", 31.0}});
  // Extruder and filament of one head share an index, so both lists must grow together.
  doc["filaments"].push_back({{"nozzle_temperature_normal", 240}, {"filament_type", "PETG"}});
  return doc;
}

// print_head_spool counts from 0 and picks the entry in both lists. With two spools, 2 is out of
// range; -1, the text "1" and 0.5 are refused instead of being converted or rounded, and none of
// them falls back to the first spool.
TEST(TranslateConfig, TheSpoolOfThePrintHeadIsTheOneHandedOver) {
  struct Case {
    std::string name;
    json spool;  // "print_head_spool"; null: not given
    std::optional<std::size_t> printing;
    std::map<std::string, std::string> options;  // of the translation, when it slices
  } cases[] = {
      {"no print head: the first spool",
       nullptr,
       0,
       {{"nozzle_diameter", "0.4"},
        {"retract_length", "0.8"},
        {"extruder_clearance_radius", "20"},
        {"temperature", "215"},
        {"filament_type", "PLA"}}},
      {"the second head's spool",
       1,
       1,
       {{"nozzle_diameter", "0.6"},
        {"retract_length", "1.5"},
        {"extruder_clearance_radius", "47.5"},
        {"extruder_clearance_height", "31"},
        {"temperature", "240"},
        {"filament_type", "PETG"}}},
      {"a spool the lists lack", 2, std::nullopt, {}},
      {"a negative spool", -1, std::nullopt, {}},
      {"a spool as text", "1", std::nullopt, {}},
      {"a fractional spool", 0.5, std::nullopt, {}},
  };
  const auto names = engine_names();
  for (const auto& c : cases) {
    json doc = two_heads();
    // For null the key is left out altogether, so the first case tests a document that does not
    // mention the spool.
    if (!c.spool.is_null()) doc["print_head_spool"] = c.spool;
    EXPECT_EQ(slicer_daemon::printing_spool(doc), c.printing) << c.name;
    // Without a printing spool there is nothing to translate, and the case has no options to
    // compare.
    if (!c.printing) continue;
    auto out = slicer_daemon::translate_config(doc, slicer_daemon::shipped_catalog(), names);
    std::map<std::string, std::string> got;
    for (const auto& [option, text] : c.options) {
      // A missing option is simply not copied, so it appears as a gap when the two maps are
      // compared.
      if (auto it = out.options.find(option); it != out.options.end()) got[option] = it->second;
    }
    EXPECT_EQ(got, c.options) << c.name;
    // `got` holds only options the case names, so the comparison above cannot see an extra one.
    // This count does: 0 for the first head, which has no such value, and 1 for the second.
    EXPECT_EQ(out.options.count("extruder_clearance_height"),
              c.options.count("extruder_clearance_height"))
        << c.name;
  }
}

TEST(TranslateConfig, LeftOutSettingsAreTheWarningsOfTheSliceByKeyAndReason) {
  // Mixes settings that are left out for different reasons with two that must not be listed:
  // seam_slope_type at its default, and spiral_mode, which the engine supports. "mouse_ears" is
  // not in the brim map at all, so its reason names no value used in its place, and "fifteen" is
  // no number to write as a percentage.
  json doc = document({{"gcode_flavor", "klipper"}, {"emit_machine_limits_to_gcode", true}},
                      {{"z_hop_types", "spiral"}, {"retraction_speed", 0.0}},
                      {{"chamber_temperature_target", 45}, {"pressure_advance", 0.06}},
                      {{"sparse_infill_pattern", "zigzag"},
                       {"travel_acceleration", 9000.0},
                       {"seam_slope_type", "none"},
                       {"brim_type", "mouse_ears"},
                       {"sparse_infill_density", "fifteen"},
                       {"xy_hole_compensation", 0.1},
                       {"spiral_mode", true}});
  using slicer_daemon::LeftOut;
  // The order is part of the expectation: extruder, filament, then process settings, sorted by key
  // within each section as a json object keeps them, and the machine limits last.
  const std::vector<LeftOut> want = {
      {"retraction_speed", "0 would stop the printer, the engine's default used"},
      {"z_hop_types",
       "\"spiral\" is not supported by the slicing engine (the engine lifts straight up; z_hop "
       "alone sets the lift)"},
      {"chamber_temperature_target",
       "\"45\" is not supported by the slicing engine (the engine has no chamber heater; a start "
       "G-code can heat the chamber)"},
      {"pressure_advance",
       "not supported by the slicing engine (the engine writes no pressure advance; the "
       "firmware's own setting applies)"},
      {"brim_type", "\"mouse_ears\" is not supported by the slicing engine"},
      {"sparse_infill_density", "value cannot be given to the slicing engine"},
      {"sparse_infill_pattern",
       "\"zigzag\" is not supported by the slicing engine, \"rectilinear\" used"},
      {"travel_acceleration",
       "not supported by the slicing engine (the engine has no travel acceleration; travel runs "
       "at the default acceleration)"},
      {"xy_hole_compensation",
       "not supported by the slicing engine (the engine cannot resize holes apart from the "
       "outline)"},
      {"emit_machine_limits_to_gcode",
       "Klipper takes its limits from its own configuration, none written"},
  };
  // Gets no list of engine options, unlike translate_config below, so the reasons expected here
  // come from the table and the values, not from what the installed engine lacks.
  auto got = slicer_daemon::left_out_settings(doc, slicer_daemon::shipped_catalog());
  // Puts the list into one text, a line for each setting, so that a difference can be read in the
  // failure message and LeftOut itself need not be comparable or printable.
  auto text = [](const std::vector<LeftOut>& list) {
    std::string out;
    for (const auto& l : list) out += l.key + ": " + l.reason + "\n";
    return out;
  };
  EXPECT_EQ(text(got), text(want));
  // The slice itself warns of the same, in the same words.
  auto sliced =
      slicer_daemon::translate_config(doc, slicer_daemon::shipped_catalog(), engine_names());
  std::vector<std::string> warnings;
  // A warning is the key, a colon with a space, and the reason. Building the list from `want` ties
  // both functions to the same wording.
  for (const auto& l : want) warnings.push_back(l.key + ": " + l.reason);
  // What is announced beforehand and what the slice reports must not drift apart; a reason changed
  // in only one of the two paths fails here.
  EXPECT_EQ(sliced.warnings, warnings);
}

}  // namespace
