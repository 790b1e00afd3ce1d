// The embedded catalog against the counts it is known by. A wrong edit of the data file
// (tools/settings-catalog) shows up here, not in a slice.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "profile/settings/settings_schema.hpp"
#include "profile/settings/values.hpp"

namespace {

using profile::settings::SettingDef;
using record::SettingScope;
using record::SettingType;

// Parses the embedded text once and shares the result among the tests. If parsing failed, value()
// throws in each test that asks for the catalog, so they fail instead of reading an empty one.
const profile::settings::SettingsSchema& shipped_catalog() {
  static const auto schema =
      profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
  return schema.value();
}

std::string scope_name(SettingScope s) { return std::string(record::enum_text(s)); }
std::string type_name(SettingType t) { return std::string(record::enum_text(t)); }

// Throws on an unknown key, so a renamed setting fails the test with its name in the message
// instead of a null dereference.
const SettingDef& def(std::string_view key) {
  const auto* d = shipped_catalog().find_any(key);
  if (d == nullptr) throw std::runtime_error("no definition " + std::string(key));
  return *d;
}

TEST(SettingsCatalog, ShapeOfTheDocument) {
  const auto& c = shipped_catalog();
  EXPECT_EQ(c.schema_version, 2u);
  // Asserted, not merely expected, because front() and back() below need a list that is not empty.
  ASSERT_EQ(c.defs.size(), 431u);
  EXPECT_EQ(c.defs.front().key, "filament_type");
  EXPECT_EQ(c.defs.back().key, "emit_machine_limits_to_gcode");
  std::set<std::string> keys;
  // insert reports false for a key seen before, so keys must be unique across the whole catalog,
  // not just within their scope.
  for (const auto& d : c.defs) EXPECT_TRUE(keys.insert(d.key).second) << d.key;

  // Seven stretches of one scope each.
  std::vector<std::pair<std::string, int>> stretches;
  for (const auto& d : c.defs) {
    // A new stretch opens whenever the scope changes from the previous definition; otherwise the
    // last counter grows. The first 39 Filament entries thus make one pair, and the Process entry
    // after them opens the next.
    if (stretches.empty() || stretches.back().first != scope_name(d.scope)) {
      stretches.emplace_back(scope_name(d.scope), 0);
    }
    ++stretches.back().second;
  }
  // The counts add up to the 431 definitions. Adding a setting means raising the count of the
  // stretch it sits in, and one placed inside a stretch of another scope splits that stretch.
  EXPECT_EQ(stretches, (std::vector<std::pair<std::string, int>>{{"Filament", 39},
                                                                 {"Process", 119},
                                                                 {"Machine", 53},
                                                                 {"Extruder", 48},
                                                                 {"Process", 159},
                                                                 {"Filament", 7},
                                                                 {"Machine", 6}}));
}

TEST(SettingsCatalog, ScopesTypesAndGroups) {
  std::map<std::string, std::map<std::string, int>> by_scope;
  std::map<std::string, std::map<std::string, int>> by_group;
  for (const auto& d : shipped_catalog().defs) {
    ++by_scope[scope_name(d.scope)][type_name(d.type)];
    ++by_group[d.group][scope_name(d.scope)];
  }
  using M = std::map<std::string, int>;
  // The type counts of a scope add up to its stretches above: 16 + 7 + 4 + 6 + 13 is 46, the 39
  // and 7 Filament entries.
  EXPECT_EQ(by_scope["Filament"],
            (M{{"float", 16}, {"bool", 7}, {"enum", 4}, {"string", 6}, {"int", 13}}));
  EXPECT_EQ(by_scope["Process"], (M{{"float", 142},
                                    {"bool", 56},
                                    {"enum", 33},
                                    {"string", 20},
                                    {"int", 26},
                                    {"vec_string", 1}}));
  EXPECT_EQ(by_scope["Machine"], (M{{"float", 29},
                                    {"bool", 6},
                                    {"enum", 3},
                                    {"string", 14},
                                    {"int", 2},
                                    {"vec_float", 3},
                                    {"vec_vec2", 1},
                                    {"vec_string", 1}}));
  EXPECT_EQ(by_scope["Extruder"], (M{{"float", 35},
                                     {"bool", 2},
                                     {"enum", 5},
                                     {"string", 3},
                                     {"int", 1},
                                     {"vec_float", 1},
                                     {"vec_vec2", 1}}));
  // Counted before the lookups below, since operator[] adds an empty entry for a group that does
  // not exist and would alter the size.
  EXPECT_EQ(by_group.size(), 28u);
  EXPECT_EQ(by_group["meta"], (M{{"Filament", 9}, {"Machine", 3}, {"Extruder", 2}}));
  EXPECT_EQ(by_group["cooling"], (M{{"Filament", 11}, {"Process", 15}, {"Machine", 5}}));
  EXPECT_EQ(by_group["quality"], (M{{"Process", 73}}));
  EXPECT_EQ(by_group["build_volume"], (M{{"Machine", 24}}));
  EXPECT_EQ(by_group["z_hop"], (M{{"Extruder", 6}}));
}

TEST(SettingsCatalog, DefaultsRangesAndEnums) {
  int ranges = 0;
  int enums = 0;
  std::set<std::string> floats_without_range;
  for (const auto& d : shipped_catalog().defs) {
    // Each default must pass the same validation as a value set later, so a default outside its
    // own range or enum list is caught here.
    auto ok = profile::settings::validate_setting_value(d, d.default_value);
    EXPECT_TRUE(ok) << d.key << ": " << (ok ? "" : ok.error().text());
    if (d.range) {
      ++ranges;
      // Ranges belong to single numbers; the vector types may not carry one.
      EXPECT_TRUE(d.type == SettingType::Int || d.type == SettingType::Float) << d.key;
    }
    if (d.type == SettingType::Float) {
      // The default must be held as a float even when it is a whole number; an integer in its
      // place fails here.
      EXPECT_TRUE(d.default_value.is_float()) << d.key;
      if (!d.range) floats_without_range.insert(d.key);
    }
    if (d.type == SettingType::Int) {
      // A range is mandatory for integers, while floats without one are collected and counted
      // below.
      EXPECT_TRUE(d.range) << d.key;
    }
    // Compares two truths, so it fails both for an enum without a value list and for a value list
    // on another type.
    EXPECT_EQ(d.enum_values.has_value(), d.type == SettingType::Enum) << d.key;
    enums += d.type == SettingType::Enum;
  }
  // Agrees with the type counts: 42 integers all have a range, and of the 222 floats 27 have none,
  // which leaves 42 + 195 = 237.
  EXPECT_EQ(ranges, 237);
  // The sum of the enum counts per scope: 4 + 33 + 3 + 5.
  EXPECT_EQ(enums, 45);
  EXPECT_EQ(floats_without_range.size(), 27u);
  EXPECT_EQ(std::count_if(floats_without_range.begin(), floats_without_range.end(),
                          [](const std::string& k) { return k.starts_with("bed_visual_"); }),
            14);
  EXPECT_EQ(def("filament_type").enum_values->size(), 60u);
  EXPECT_EQ(std::get<std::string>(def("filament_type").default_value.v), "PA-CF");
  // The key is spelled "elefant" but the label people read says "Elephant"; correcting the key
  // would break lookups by it.
  EXPECT_EQ(def("elefant_foot_compensation").label, "Elephant foot compensation");
  const auto& model = def("machine_model");
  EXPECT_EQ(model.type, SettingType::String);
  // An agent-only setting that accordingly has no libslic3r key.
  EXPECT_TRUE(model.agent_only);
  EXPECT_FALSE(model.libslic3r_key);
}

TEST(SettingsCatalog, UnitsLabelsAndBasicView) {
  // Units are compared as exact text, so "C" and "°C", or "layer" and "layers", are different
  // entries. A new spelling must be added here and in the counts below.
  const std::set<std::string> unit_texts{
      "mm",     "%",       "mm/s",  "deg",   "mm/s2",  "s",     "C",     "mm/s or %",
      "layers", "mm or %", "ratio", "W/m²K", "N",      "mm3/s", "g/cm3", "currency/kg",
      "h",      "°C",      "W",     "layer", "mm³/s²", "mm²"};
  std::map<std::string, int> labels;
  std::map<std::string, int> units;
  std::map<std::string, int> units_by_type;
  int basic = 0;
  int share_strings = 0;
  for (const auto& d : shipped_catalog().defs) {
    if (d.units) {
      EXPECT_TRUE(unit_texts.contains(*d.units)) << d.key << " " << *d.units;
      ++units[*d.units];
      ++units_by_type[type_name(d.type)];
    }
    // Strings with a unit number 16, which equals the 9 uses of "mm/s or %" plus the 7 of "mm or
    // %" below.
    if (d.units && d.type == SettingType::String) ++share_strings;
    ++labels[d.label];
    // Adds the flag as 0 or 1.
    basic += d.basic_visible;
  }
  EXPECT_EQ(basic, 35);
  EXPECT_EQ(share_strings, 16);
  EXPECT_EQ(units,
            (std::map<std::string, int>{
                {"mm", 102},        {"%", 32},    {"mm/s", 24},     {"deg", 22},   {"mm/s2", 12},
                {"s", 10},          {"C", 9},     {"mm/s or %", 9}, {"layers", 8}, {"mm or %", 7},
                {"ratio", 6},       {"W/m²K", 3}, {"N", 2},         {"mm3/s", 1},  {"g/cm3", 1},
                {"currency/kg", 1}, {"h", 1},     {"°C", 1},        {"W", 1},      {"layer", 1},
                {"mm³/s²", 1},      {"mm²", 1}}));
  // Together with the 4 vector settings below and the 16 strings above this makes 255, the sum of
  // all the unit counts, so no other type carries a unit.
  EXPECT_EQ(units_by_type["float"] + units_by_type["int"], 235);
  EXPECT_EQ(units_by_type["vec_float"], 4);
  std::set<std::string> twice;
  for (const auto& [label, n] : labels) {
    if (n > 1) twice.insert(label);
  }
  // The labels that more than one definition may share. Any other repeat fails here, as does a
  // listed label that has become unique.
  EXPECT_EQ(twice,
            (std::set<std::string>{"Nozzle", "Retraction length", "Retraction speed",
                                   "Min layer time strategy", "Park retract length", "Notes"}));
}

TEST(SettingsCatalog, TooltipsAndLayerCounts) {
  int tooltips = 0;
  for (const auto& d : shipped_catalog().defs) {
    // Settings without a tooltip are allowed and skipped, which also keeps front() and back()
    // below off an empty string.
    if (d.tooltip.empty()) continue;
    ++tooltips;
    // Interface text: whole sentences, nothing left over from the data file's layout.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(d.tooltip.front())) ||
                d.tooltip.front() == '-')
        << d.key << ": " << d.tooltip;
    EXPECT_EQ(d.tooltip.back(), '.') << d.key << ": " << d.tooltip;
    EXPECT_EQ(d.tooltip.find(" | "), std::string::npos) << d.key;
    // Length in bytes, so a character outside ASCII counts more than once.
    EXPECT_GE(d.tooltip.size(), 40u) << d.key << ": " << d.tooltip;
  }
  EXPECT_EQ(tooltips, 267);
  EXPECT_NE(def("retraction_length").tooltip.find("stringing"), std::string::npos);

  // The shell layer counts of the basic view carry no units; the interface layer counts do.
  EXPECT_EQ(def("top_shell_layers").units, std::nullopt);
  EXPECT_EQ(def("bottom_shell_layers").units, std::nullopt);
  EXPECT_EQ(def("support_interface_top_layers").units, "layers");
  EXPECT_EQ(def("support_interface_bottom_layers").units, "layers");
}

TEST(SettingsCatalog, FlagsLinksAndConditions) {
  std::map<std::string, int> count;
  std::map<std::string, int> ops;
  int renamed = 0;
  int leaves = 0;
  std::map<std::size_t, int> mode_lists;
  for (const auto& d : shipped_catalog().defs) {
    count["libslic3r_key"] += d.libslic3r_key.has_value();
    // Counts the settings whose libslic3r name differs from their own key, 16 of the 233 that have
    // one. The value is only read once it is known to be present.
    if (d.libslic3r_key && *d.libslic3r_key != d.key) ++renamed;
    count["enum_map"] += d.libslic3r_enum_map.has_value();
    count["cross"] += d.cross_scope_override_of.has_value();
    // cooling_tower_diameter is counted whether or not its list has entries, so the total of 9
    // does not depend on that one.
    count["affects"] += !d.affects.empty() || d.key == "cooling_tower_diameter";
    count["agent_only"] += d.agent_only;
    count["physical_only"] += d.physical_only;
    count["pii"] += d.pii_flag;
    count["multiline"] += d.multiline;
    count["calibration_test"] += d.calibration_test.has_value();
    count["idex"] += d.idex_linkage.has_value();
    // This test and the next form an equivalence: the linkage is present exactly on Extruder
    // settings, which is why its count below equals the 48 definitions of that scope.
    if (d.idex_linkage) {
      EXPECT_EQ(d.scope, SettingScope::Extruder) << d.key;
    }
    if (d.scope == SettingScope::Extruder) {
      EXPECT_TRUE(d.idex_linkage) << d.key;
    }
    // Again both directions are checked, so physical_only and the CalibrationOnly level must be
    // changed together; both are counted as 10.
    if (d.physical_only) {
      EXPECT_EQ(d.max_lock_level, record::LockLevel::CalibrationOnly);
    }
    if (d.max_lock_level == record::LockLevel::CalibrationOnly) {
      EXPECT_TRUE(d.physical_only);
    }
    count[std::string("lock_") + std::string(record::enum_text(d.max_lock_level))]++;
    // Definitions without failure modes are left out, except the cooling_tower_ ones, which are
    // counted even with an empty list. They are the only source of the size 0 entry below.
    if (!d.failure_modes.empty() || d.key.starts_with("cooling_tower_")) {
      ++mode_lists[d.failure_modes.size()];
    }
    if (d.cross_scope_override_of) {
      const auto& t = *d.cross_scope_override_of;
      // The target is looked up by its own scope and key, so an override pointing at a renamed or
      // moved setting fails here.
      EXPECT_NE(shipped_catalog().find(t.scope, t.key), nullptr) << d.key;
    }
    if (d.conditional_on) {
      count[d.conditional_on->mode == profile::settings::Conditional::Mode::All ? "all" : "any"]++;
      for (const auto& leaf : d.conditional_on->leaves) {
        ++leaves;
        ++ops[leaf.op];
        // A condition can only name settings of the same scope as the definition that carries it,
        // hence the lookup with d.scope.
        EXPECT_NE(shipped_catalog().find(d.scope, leaf.key), nullptr)
            << d.key << " -> " << leaf.key;
      }
    }
  }
  EXPECT_EQ(count["libslic3r_key"], 233);
  EXPECT_EQ(renamed, 16);
  EXPECT_EQ(count["enum_map"], 7);
  EXPECT_EQ(count["cross"], 6);
  EXPECT_EQ(count["affects"], 9);
  EXPECT_EQ(count["agent_only"], 67);
  EXPECT_EQ(count["physical_only"], 10);
  EXPECT_EQ(count["pii"], 2);
  EXPECT_EQ(count["multiline"], 4);
  EXPECT_EQ(count["calibration_test"], 2);
  EXPECT_EQ(count["idex"], 48);
  EXPECT_EQ(count["lock_Open"], 2);
  EXPECT_EQ(count["lock_UserLocked"], 18);
  EXPECT_EQ(count["lock_CalibrationOnly"], 10);
  EXPECT_EQ(count["all"], 94);
  EXPECT_EQ(count["any"], 23);
  // The leaves belong to 94 + 23 = 117 conditions, so some have several. The operator counts below
  // add up to the same 164.
  EXPECT_EQ(leaves, 164);
  EXPECT_EQ(ops, (std::map<std::string, int>{{"==", 120}, {"!=", 29}, {"in", 11}, {">", 4}}));
  // List length against number of definitions: 26 list one mode, 12 two and 1 three, with 3 empty
  // ones.
  EXPECT_EQ(mode_lists, (std::map<std::size_t, int>{{0, 3}, {1, 26}, {2, 12}, {3, 1}}));
}

// Only a missing file falls back to the embedded catalog; every other read failure is the
// loader's own I/O error, and a file that does not parse is the decoding error.
TEST(SettingsCatalog, LoaderFallsBackOnlyWhenTheFileIsMissing) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("catalog-load-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left behind.
  fs::remove_all(root);
  const auto load = [](const fs::path& dir) { return profile::settings::catalog::load(dir); };

  // Not only the file but its folder is missing, since root has not been created yet; this too
  // counts as a missing file.
  auto missing_root = load(root / "absent");
  ASSERT_TRUE(missing_root) << missing_root.error().text();
  EXPECT_EQ(missing_root->defs.size(), 431u);

  const fs::path folder = root / "folder";
  // A directory takes the place of the file, so the name exists and the fallback must not apply.
  fs::create_directories(folder / "settings_schema.json");
  const fs::path looped = root / "looped";
  fs::create_directories(looped);
  // The link points to its own name, so resolving it fails with the system's loop error and not
  // with "not found".
  fs::create_symlink("settings_schema.json", looped / "settings_schema.json");
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  // Creates a file of zero bytes. It can be read, so the failure comes from decoding and carries
  // the json error.
  std::ofstream(empty / "settings_schema.json").flush();
  // Neither may hold the loader: a FIFO without a writer, a device that never ends.
  const fs::path fifo = root / "fifo";
  fs::create_directories(fifo);
  ASSERT_EQ(::mkfifo((fifo / "settings_schema.json").c_str(), 0600), 0);
  const fs::path zero = root / "zero";
  fs::create_directories(zero);
  // The link itself resolves; what it leads to is a device, so the check has to look at the
  // target.
  fs::create_symlink("/dev/zero", zero / "settings_schema.json");
  // Sparse: one byte over the limit costs no disk.
  const fs::path huge = root / "huge";
  fs::create_directories(huge);
  std::ofstream(huge / "settings_schema.json").flush();
  // The smallest size that must be refused; a file exactly at the limit is not tried here.
  fs::resize_file(huge / "settings_schema.json", profile::settings::catalog::kCatalogFileLimit + 1);

  const auto io = [](const fs::path& dir, const std::string& reason) {
    return "io error: " + (dir / "settings_schema.json").string() + ": " + reason;
  };
  // The full texts are compared, so changing the loader's wording or the order of path and reason
  // fails this table.
  const std::pair<fs::path, std::string> failing[] = {
      {folder, io(folder, "not a regular file")},
      {looped, io(looped, "Too many levels of symbolic links")},
      {fifo, io(fifo, "not a regular file")},
      {zero, io(zero, "not a regular file")},
      {huge, io(huge, "larger than 64 MiB")},
      {empty, "json error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [dir, text] : failing) {
    auto loaded = load(dir);
    // Stops at the first case that loads, since error() below may only be read when there is no
    // value.
    ASSERT_FALSE(loaded) << dir;
    EXPECT_EQ(loaded.error().text(), text);
  }
  // Removes the links and not what they point to. A failed assertion above returns before this and
  // leaves the folder in place.
  fs::remove_all(root);
}

}  // namespace
