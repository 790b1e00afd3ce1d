/*
 * Checks how a settings document becomes engine options, how the engine's option list is read and
 * cached, and how layers are counted. The translation test works from a small catalog and a
 * hand-written set of option names, so it starts no engine. The cache test puts a shell script in
 * the engine's place and counts its starts; only the listing test needs the engine found by
 * engine_path(). Files go to the temporary directory under names that hold the process id, so test
 * processes running side by side do not share them.
 */
#include "engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "translate.hpp"

namespace {

using nlohmann::json;

// A small catalog of its own: sections take only their scope's settings, the agent's own
// settings are skipped, and a mapped option the engine does not list is reported, as is a
// changed setting the engine has nothing for, whether or not the catalog names an engine setting.
const json kCatalog = json::parse(R"({"schema_version":1,"defs":[
  {"key":"layer_height","scope":"Process","type":"float","default":0.2,"libslic3r_key":"layer_height"},
  {"key":"wall_loops","scope":"Process","type":"int","default":3,"libslic3r_key":"wall_loops"},
  {"key":"gcode_flavor","scope":"Machine","type":"enum","default":"klipper","libslic3r_key":"gcode_flavor",
   "libslic3r_enum_map":{"reprap":"reprapfirmware"}},
  {"key":"printable_area","scope":"Machine","type":"vec_vec2","default":[],"libslic3r_key":"printable_area"},
  {"key":"printable_height","scope":"Machine","type":"float","default":1.0,"libslic3r_key":"printable_height"},
  {"key":"machine_model","scope":"Machine","type":"string","default":"","agent_only":true},
  {"key":"xy_hole_compensation","scope":"Process","type":"float","default":0.0},
  {"key":"seam_gap","scope":"Process","type":"string","default":"10%"},
  {"key":"wipe","scope":"Extruder","type":"bool","default":false,"libslic3r_key":"wipe"},
  {"key":"machine_start_gcode","scope":"Machine","type":"string","default":"","libslic3r_key":"machine_start_gcode"},
  {"key":"nozzle_temperature_normal","scope":"Filament","type":"int","default":0,"libslic3r_key":"temperature"}]})");

TEST(TranslateConfig, MapsKeysEnumsBedAndReportsWhatTheEngineLacks) {
  std::set<std::string> engine = {"layer_height", "gcode_flavor", "bed_shape",  "max_print_height",
                                  "wipe",         "start_gcode",  "temperature"};
  // Several entries are here to be ignored. layer_height 9.0 sits in the machine section although
  // its scope is Process, so the 0.2 below wins; "temperature" is the engine's name, not a catalog
  // key; 999 belongs to a second spool that is not printing; unknown_to_catalog is dropped without
  // a warning.
  json doc = {{"machine",
               {{"gcode_flavor", "reprap"},
                {"printable_area", {{0, 0}, {220, 0}, {220, 220}, {0, 220}}},
                {"printable_height", 250.0},
                {"machine_model", "X"},
                {"machine_start_gcode", "G28\nG1 Z5"},
                {"layer_height", 9.0}}},
              {"extruders", json::array({{{"wipe", true}}})},
              {"filaments", json::array({{{"nozzle_temperature_normal", 215}, {"temperature", 1}},
                                         {{"nozzle_temperature_normal", 999}}})},
              {"process",
               {{"layer_height", 0.2},
                {"wall_loops", 3},
                {"unknown_to_catalog", 1},
                {"xy_hole_compensation", 0.1},
                {"seam_gap", "10%"}}}};
  auto out = slicer_daemon::translate_config(doc, kCatalog, engine);
  std::map<std::string, std::string> want = {{"bed_shape", "0x0,220x0,220x220,0x220"},
                                             {"gcode_flavor", "reprapfirmware"},
                                             {"layer_height", "0.2"},
                                             {"max_print_height", "250"},
                                             {"start_gcode", "G28\\nG1 Z5"},
                                             {"temperature", "215"},
                                             {"wipe", "1"}};
  EXPECT_EQ(out.options, want);
  // wall_loops is reported even at its default of 3, because the option it becomes is not in
  // `engine`. seam_gap has no engine option either, but at its default "10%" it stays silent.
  EXPECT_EQ(out.warnings,
            (std::vector<std::string>{
                "wall_loops: not supported by the slicing engine",
                "xy_hole_compensation: not supported by the slicing engine (the engine cannot "
                "resize holes apart from the outline)"}));
}

TEST(EngineOptions, RealEngineListsItsOptions) {
  auto names = slicer_daemon::engine_option_names(slicer_daemon::engine_path());
  EXPECT_TRUE(names.contains("layer_height"));
  EXPECT_TRUE(names.contains("bed_shape"));
  // The catalog's name must not turn up here: the engine calls this option perimeters.
  EXPECT_FALSE(names.contains("wall_loops"));
}

TEST(EngineOptions, ListingIsKeptUntilTheEngineFileChanges) {
  auto dir = std::filesystem::temp_directory_path() /
             ("engine-options-cache-test-" + std::to_string(::getpid()));
  // A folder left by an earlier process with the same id would bring an old cache and an old run
  // count.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // An engine that lists two options (one under two names) and counts its runs.
  auto engine = dir / "engine";
  auto write_engine = [&](const std::string& extra) {
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is started. `extra` follows a finished echo line, so it has to begin with its
    // own line break.
    std::ofstream(engine) << "#!/bin/sh\necho run >> " << (dir / "runs").string()
                          << "\necho ' --layer-height N   Layer height. (mm, default: 0.3)'"
                          << "\necho ' --after-layer-gcode ABCD, --layer-gcode ABCD'" << extra
                          << "\n";
    std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  };
  auto runs = [&] {
    std::ifstream in(dir / "runs");
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  write_engine("");
  // Both names of the second option count, each with '-' turned to '_'.
  const std::set<std::string> want = {"after_layer_gcode", "layer_gcode", "layer_height"};
  EXPECT_EQ(slicer_daemon::cached_engine_option_names(engine, dir), want);
  EXPECT_EQ(slicer_daemon::cached_engine_option_names(engine, dir), want);
  // One start for two calls: the second answer came from the cache in `dir`.
  EXPECT_EQ(runs(), 1);
  // Another engine file (an upgrade) is listed again.
  write_engine("\necho ' --wipe   Wipe.'");
  // Both versions may be written within one tick of the file clock, so the time is moved on
  // explicitly.
  std::filesystem::last_write_time(
      engine, std::filesystem::last_write_time(engine) + std::chrono::seconds(5));
  auto upgraded = slicer_daemon::cached_engine_option_names(engine, dir);
  EXPECT_TRUE(upgraded.contains("wipe"));
  // The script appends to the run file, which is not reset, so the count goes from 1 to 2.
  EXPECT_EQ(runs(), 2);
  std::filesystem::remove_all(dir);
}

TEST(CountLayers, CountsLayerChangeMarkers) {
  auto path = std::filesystem::temp_directory_path() /
              ("count_layers_test-" + std::to_string(::getpid()) + ".gcode");
  std::ofstream(path)
      << ";LAYER_CHANGE\nG1 X1\n; LAYER_CHANGE is not this\n;LAYER_CHANGE\n;Z:0.4\n";
  // The first and fourth lines count; the third has a space after the semicolon and does not.
  EXPECT_EQ(slicer_daemon::count_layers(path), 2u);
  std::filesystem::remove(path);
}

}  // namespace
