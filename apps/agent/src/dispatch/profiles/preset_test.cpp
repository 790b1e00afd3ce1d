/*
 * Drives the `preset.*` methods through the fixture's dispatcher and checks three things: the
 * reply or exact refusal text, the events sent, and what the store then holds. `ok` yields a
 * successful reply, while `outcome(call(...))` flattens a reply to "ok" or to code and message, so
 * error wording is part of what is pinned. Taking events also clears them, so tests drain them
 * after their set-up and each later check sees just what followed. The last two tests call helper
 * functions directly, without a fixture.
 */
#include "dispatch/profiles/preset.hpp"

#include <sys/stat.h>

#include <fstream>

#include "dispatch/profiles/profile_arms_testing.hpp"
#include "profile/active_set/units.hpp"
#include "profile/history/units.hpp"
#include "profile/store/preset_health.hpp"
#include "record/json.hpp"

namespace {

using dispatch::testing::kShippedFilament;
using dispatch::testing::kShippedMachine;
using dispatch::testing::kShippedProcess;
using dispatch::testing::outcome;
using nlohmann::json;
using record::PresetKind;
using record::PresetSource;

// Adds a ready-made user preset and a file writer to the shared fixture; files go into the
// fixture's own directory.
class PresetArm : public dispatch::testing::PresetArmsTest {
 protected:
  // Derives from the shipped process preset and drops the creation events, so a test's first look
  // at the events shows its own calls. The result is dereferenced even after a failed expectation,
  // so a failed creation ends the test there.
  record::Uuid user_process() {
    auto made = store().create_preset(kShippedProcess, PresetKind::Process, "Mine");
    EXPECT_TRUE(made);
    take_events();
    return *made;
  }
  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // path is handed to an import. The path comes back in full because imports refuse a relative
  // one.
  std::string write_file(const std::string& name, const std::string& text) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << text;
    return path.string();
  }
};

TEST_F(PresetArm, ListFiltersBySourceKindAndDeletion) {
  const auto mine = user_process();
  auto all = ok("preset.list");
  EXPECT_EQ(all.size(), 9u);  // eight shipped and one user preset
  auto users = ok("preset.list", {{"source", "user"}});
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["id"], mine.to_string());
  // Filters combine: a preset must match both the source and the scope to be listed.
  EXPECT_EQ(ok("preset.list", {{"source", "system"}, {"scope", "Extruder"}}).size(), 2u);
  auto extruder = ok("preset.list", {{"scope", "Extruder"}})[0];
  // Compared as a double: a nozzle widened from a float would read 0.4000000059... and fail here.
  EXPECT_EQ(extruder["nozzle"], json(0.4));
  // Deletion keeps the row: the preset leaves the plain list but returns when `include_deleted` is
  // set.
  ASSERT_TRUE(store().delete_preset(mine, false));
  EXPECT_TRUE(ok("preset.list", {{"source", "user"}}).empty());
  EXPECT_EQ(ok("preset.list", {{"source", "user"}, {"include_deleted", true}}).size(), 1u);
  const std::pair<json, std::string> refused[] = {
      {{{"source", "System"}}, "unknown variant `System`, expected `system` or `user`"},
      {{{"source", "mine"}}, "unknown variant `mine`, expected `system` or `user`"},
      {{{"scope", "process"}},
       "unknown variant `process`, expected one of `Process`, `Filament`, `Machine`, `Extruder`"},
      {{{"scope", 3}}, "invalid type: integer `3`, expected string or map"},
      {{{"include_deleted", "yes"}}, "invalid include_deleted"},
  };
  // A misspelt filter is the caller's: answered as invalid params.
  for (const auto& [params, text] : refused) {
    // The filters are case-sensitive, and a value of the wrong kind is refused rather than
    // ignored, so a typo can't silently widen the list.
    EXPECT_EQ(outcome(call("preset.list", params)), "-32602 invalid params: " + text) << params;
  }
}

TEST_F(PresetArm, ListCarriesTheHealthOfPrintedPresets) {
  {
    // The block ends the life of `conn`, so the database is let go before `preset.list` needs it.
    auto conn = state_->db->lock();
    ASSERT_TRUE(profile::store::preset_health::record_outcome(
        *conn, kShippedProcess, true, std::nullopt, "job-1", "2026-12-01T10:00:00Z"));
    // The later outcome is the failed one, which lets the test tell the last print's time from the
    // last success's time.
    ASSERT_TRUE(profile::store::preset_health::record_outcome(
        *conn, kShippedProcess, false, "warping", "job-2", "2026-12-02T10:00:00Z"));
  }
  for (const auto& preset : ok("preset.list")) {
    // Presets that were never printed carry no health member at all, rather than one filled with
    // zeros.
    if (preset["id"] != kShippedProcess.to_string()) {
      EXPECT_FALSE(preset.contains("health")) << preset["id"];
      continue;
    }
    // One success in two prints gives 1 / 2 = 0.5. The single failure supplies the common failure
    // mode.
    EXPECT_EQ(preset["health"], (json{{"prints_total", 2},
                                      {"prints_succeeded", 1},
                                      {"success_rate", 0.5},
                                      {"common_failure_mode", "warping"},
                                      {"last_print_at", "2026-12-02T10:00:00Z"}}));
  }
}

TEST_F(PresetArm, ActivateAnnouncesTheSelection) {
  auto r = ok("preset.activate", {{"scope", "Process"}, {"id", kShippedProcess.to_string()}});
  EXPECT_EQ(r, (json{{"id", kShippedProcess.to_string()}, {"scope", "Process"}}));
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "PresetActivated");
  EXPECT_EQ(events[0]["scope"], "Process");
  // Read back from the database, so the reply and the event are shown to match what was stored.
  EXPECT_EQ(profile::active_set::load(*store().connection())->process_preset_id, kShippedProcess);

  // A scope in the wrong case is answered as internal here, though `preset.list` answers the same
  // mistake as invalid params; callers see both codes.
  EXPECT_EQ(
      outcome(call("preset.activate", {{"scope", "process"}, {"id", kShippedProcess.to_string()}})),
      "-32603 internal: invalid scope");
  // An id of the wrong kind counts as missing. It isn't taken as absent, which would clear the
  // selection.
  EXPECT_EQ(outcome(call("preset.activate", {{"scope", "Process"}, {"id", 7}})),
            "-32602 invalid params: missing id");
  EXPECT_EQ(
      outcome(call("preset.activate", {{"scope", "Machine"}, {"id", kShippedProcess.to_string()}})),
      "-32001 invalid scope for operation: kind mismatch: requested Machine, preset is Process");
  // The successful activation's event was taken above, so an empty list means that none of the
  // three refusals announced anything.
  EXPECT_TRUE(take_events().empty());
}

// Without an id (absent or null) the kind's selection is cleared, announced and logged.
TEST_F(PresetArm, ActivateWithoutAnIdClearsTheSelection) {
  // All three kinds are selected first; clearing a selection that was never made would prove
  // nothing.
  ok("preset.activate", {{"scope", "Process"}, {"id", kShippedProcess.to_string()}});
  ok("preset.activate", {{"scope", "Machine"}, {"id", kShippedMachine.to_string()}});
  ok("preset.activate", {{"scope", "Filament"}, {"id", kShippedFilament.to_string()}});
  // Drops the three activation events, so each clearing below can be held to exactly one.
  take_events();
  // The process case leaves the id out and the other two send null, which covers both ways of
  // asking for a clear.
  for (const json& params :
       {json{{"scope", "Process"}}, json{{"scope", "Machine"}, {"id", nullptr}},
        json{{"scope", "Filament"}, {"id", nullptr}}}) {
    // The reply keeps an explicit null id, so a client can tell a cleared selection from a reply
    // without the member.
    EXPECT_EQ(ok("preset.activate", params), (json{{"id", nullptr}, {"scope", params["scope"]}}));
    auto events = take_events();
    ASSERT_EQ(events.size(), 1u) << params;
    EXPECT_EQ(events[0]["type"], "PresetActivated");
    EXPECT_TRUE(events[0]["id"].is_null()) << events[0];
  }
  auto set = profile::active_set::load(*store().connection());
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->process_preset_id);
  EXPECT_FALSE(set->machine_preset_id);
  // The filament selection sits in a slot of the set, not beside the process and machine ids, so
  // slot 0 has to exist before it can be checked.
  ASSERT_TRUE(set->slot(0));
  EXPECT_FALSE(set->slot(0)->filament_preset_id);
  // The activations above had ids, so three entries without one must be the three clearings, and
  // they must be the newest.
  auto log = profile::history::recent_events(*store().connection(), 3);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 3u);
  for (const auto& e : *log) {
    EXPECT_EQ(e.op, "activate");
    EXPECT_FALSE(e.preset_id);
  }
}

TEST_F(PresetArm, UpdateAndUnsetUserValues) {
  const auto mine = user_process();
  const auto id = mine.to_string();
  // Gives the key a value of the preset's own, which the first unset below then has to remove.
  auto r = ok("preset.update_user", {{"id", id}, {"key", "wall_loops"}, {"value", 3}});
  EXPECT_EQ(r["op"], "set_value");
  EXPECT_EQ(r["preset_id"], id);
  EXPECT_TRUE(r["event_id"].is_string());
  EXPECT_EQ(take_event_types(), std::vector<std::string>{"PresetUpdated"});

  EXPECT_EQ(outcome(call("preset.update_user", {{"id", id}, {"key", "wall_loops"}})),
            "-32603 internal: invalid value: data did not match any variant of untagged enum "
            "SettingValue");
  // A shipped preset is refused by its source, even though key and value would be fine for a user
  // preset.
  EXPECT_EQ(
      outcome(call("preset.update_user",
                   {{"id", kShippedProcess.to_string()}, {"key", "wall_loops"}, {"value", 3}})),
      "-32001 invalid scope for operation: cannot update system preset " +
          kShippedProcess.to_string());
  auto unset = ok("preset.unset_user", {{"id", id}, {"key", "wall_loops"}});
  EXPECT_EQ(unset["op"], "unset_value");
  EXPECT_TRUE(unset["event_id"].is_string());
  // Unsetting a key that holds no value succeeds without effect: the reply has a null event id.
  auto again = ok("preset.unset_user", {{"id", id}, {"key", "wall_loops"}});
  EXPECT_TRUE(again["event_id"].is_null());
  // One event for two refused updates and two unsets: neither the refusals nor the second unset
  // announced anything.
  EXPECT_EQ(take_event_types(), std::vector<std::string>{"PresetUpdated"});

  // The assistant's lock row holds for an MCP caller.
  auto p = *store().get(mine);
  // The lock is written straight into the stored preset, so the two calls below differ in nothing
  // but the kind of caller.
  p.locks["wall_loops"] = record::LockLevel::UserLocked;
  put(p);
  const json params = {{"id", id}, {"key", "wall_loops"}, {"value", 4}};
  EXPECT_EQ(outcome(call_as(core::ClientKind::Mcp, "preset.update_user", params)),
            "-32017 setting 'wall_loops' is locked at level UserLocked: key is locked and cannot "
            "be written by caller");
  // The same key, value and lock pass for the interface: UserLocked stops the assistant, not the
  // user.
  EXPECT_EQ(outcome(call_as(core::ClientKind::Ui, "preset.update_user", params)), "ok");
}

TEST_F(PresetArm, RenameDeleteAndDerive) {
  const auto mine = user_process();
  const auto id = mine.to_string();
  EXPECT_EQ(ok("preset.rename_user", {{"id", id}, {"display_name", "Fine"}})["display_name"],
            "Fine");
  EXPECT_EQ(outcome(call("preset.rename_user", {{"id", id}})),
            "-32602 invalid params: missing display_name");

  EXPECT_EQ(outcome(call("preset.create_derived", {{"parent_id", id},
                                                   {"kind", "process"},
                                                   {"display_name", "x"},
                                                   {"preserve_locks", true}})),
            "-32603 internal: invalid kind");
  // The member must be true: a derived preset can't be asked to drop its parent's locks, and false
  // is refused rather than overridden.
  EXPECT_EQ(outcome(call("preset.create_derived", {{"parent_id", id},
                                                   {"kind", "Process"},
                                                   {"display_name", "x"},
                                                   {"preserve_locks", false}})),
            "-32602 invalid params: preserve_locks must be true");
  // The child gives the deletion below an heir to detach.
  auto child = ok("preset.create_derived", {{"parent_id", id},
                                            {"kind", "Process"},
                                            {"display_name", "Child"},
                                            {"preserve_locks", true}});
  EXPECT_EQ(child["inherits_id"], id);
  take_events();

  // With `detach_heirs` the parent can go while a child still inherits from it. The reply names
  // the detached child, and the events come in order: the deletion, then the child's update.
  auto gone = ok("preset.delete_user", {{"id", id}, {"detach_heirs", true}});
  EXPECT_EQ(gone["detached"], json::array({child["id"]}));
  EXPECT_EQ(take_event_types(), (std::vector<std::string>{"PresetDeleted", "PresetUpdated"}));
  // An unknown name under `preset.` is answered as internal, not with the method-not-found code.
  EXPECT_EQ(outcome(call("preset.nope")), "-32603 internal: unknown method: preset.nope");
}

TEST_F(PresetArm, ImportsAForeignFilamentProfile) {
  const auto orca = write_file("orca.json", R"({"type":"filament","name":"Imported PLA",
      "nozzle_temperature":["215","220"],"hot_plate_temp":["0"],"textured_plate_temp":["60"],
      "filament_start_gcode":["M104"],"cooling":"x","slow_down_for_layer_cooling":"maybe"})");
  // No display name is sent, so the file's `name` becomes the preset's; `base_id` becomes its
  // parent.
  auto r = ok("preset.import_external", {{"kind", "Filament"},
                                         {"source_format", "orca"},
                                         {"path", orca},
                                         {"base_id", kShippedFilament.to_string()}});
  EXPECT_EQ(r["preset"]["display_name"], "Imported PLA");
  EXPECT_EQ(r["preset"]["inherits_id"], kShippedFilament.to_string());
  EXPECT_EQ(r["mapped_count"], 2);
  // The file has these two keys in the other order; the reply lists them sorted.
  EXPECT_EQ(r["unmapped"], (json{"cooling", "filament_start_gcode"}));
  EXPECT_EQ(r["unmapped_count"], 2);
  ASSERT_EQ(r["rejected"].size(), 1u);
  // A known key with an unusable value is reported with its reason and does not stop the import:
  // the preset is still created.
  EXPECT_EQ(r["rejected"][0], (json{{"key", "slow_down_for_layer_cooling"},
                                    {"source_key", "slow_down_for_layer_cooling"},
                                    {"value", "maybe"},
                                    {"reason", "unparseable"},
                                    {"detail", "expected 0 or 1, got maybe"}}));
  EXPECT_EQ(take_event_types(), std::vector<std::string>{"PresetCreated"});

  const auto prusa =
      write_file("p.ini", "# generated\n[filament:X]\ntemperature = 205\nbed_temperature=55\n");
  // Covers the INI form: the comment and section header are skipped, spaces around "=" are
  // optional, and 205 arrives as a number. Here the call supplies the display name and no base.
  auto p = ok("preset.import_external", {{"kind", "Filament"},
                                         {"source_format", "prusa"},
                                         {"path", prusa},
                                         {"display_name", "From INI"}});
  EXPECT_EQ(p["preset"]["display_name"], "From INI");
  EXPECT_EQ(p["preset"]["values"]["nozzle_temperature_normal"], 205);
  take_events();

  // A FIFO would hold a blocking open for ever, /dev/zero would never end.
  const std::string fifo = (dir_.path() / "fifo.json").string();
  // Checked first, because without the FIFO its case below would meet a missing file and a
  // different refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    json params;
    std::string expected;
  };
  // Each case spoils one thing and leaves the rest usable, so the text shows which check refused
  // it. The last case gets as far as the mapping: an empty object is valid JSON but yields no
  // setting, hence its own code.
  const Case cases[] = {
      {{{"kind", "Filament"}, {"path", orca}}, "-32603 internal: invalid source_format"},
      {{{"kind", "Filament"}, {"source_format", "Orca"}, {"path", orca}},
       "-32603 internal: invalid source_format"},
      {{{"kind", "Process"}, {"source_format", "orca"}, {"path", orca}},
       "-32603 internal: only filament profiles can be imported, got Process"},
      {{{"kind", "filament"}, {"source_format", "orca"}, {"path", orca}},
       "-32603 internal: invalid kind"},
      {{{"kind", "Filament"}, {"source_format", "orca"}, {"path", "orca.json"}},
       "-32602 invalid params: path must be an absolute file path"},
      {{{"kind", "Filament"}, {"source_format", "orca"}, {"path", dir_.path().string()}},
       "-32602 invalid params: " + dir_.path().string() + ": not a regular file"},
      {{{"kind", "Filament"}, {"source_format", "orca"}, {"path", fifo}},
       "-32602 invalid params: " + fifo + ": not a regular file"},
      {{{"kind", "Filament"}, {"source_format", "orca"}, {"path", "/dev/zero"}},
       "-32602 invalid params: /dev/zero: not a regular file"},
      {{{"kind", "Filament"},
        {"source_format", "orca"},
        {"path", dir_.path().string() + "/none.json"}},
       "-32602 invalid params: not a readable file: " + dir_.path().string() + "/none.json"},
      {{{"kind", "Filament"}, {"source_format", "orca"}, {"path", write_file("e.json", "{}")}},
       "-32035 cannot import profile: nothing in the file can become a filament setting (0 "
       "rejected, 0 unknown)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("preset.import_external", c.params)), c.expected) << c.params.dump();
  }
  // The successful imports' events were taken before, so this shows that no refused import created
  // a preset.
  EXPECT_TRUE(take_events().empty());
}

TEST_F(PresetArm, ExportsAFilamentDocument) {
  // A shipped preset can be exported too, despite the method's name.
  auto r = ok("preset.export_user", {{"id", kShippedFilament.to_string()}});
  EXPECT_EQ(r["filename"], store().get(kShippedFilament)->display_name + ".json");
  auto doc = record::parse(r["json"].get<std::string>());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["type"], "filament");
  EXPECT_EQ((*doc)["from"], "Vantrel Ruridu");
  EXPECT_EQ((*doc)["version"], state_->agent_version);
  EXPECT_TRUE(doc->contains("filament_type"));
  // `layer_height` is no filament setting, so it must not leak into a filament document.
  EXPECT_FALSE(doc->contains("layer_height"));
  // The document is indented by two spaces for people to read, not packed on one line.
  EXPECT_EQ(r["json"].get<std::string>().substr(0, 4), "{\n  ");

  EXPECT_EQ(
      outcome(call("preset.export_user", {{"id", kShippedProcess.to_string()}})),
      "-32001 invalid scope for operation: only filament profiles can be exported, got Process");
  // A well-formed UUID that names no preset, so the call passes the id check and fails at the
  // lookup.
  const auto missing = "9b0a2f1e-0000-4000-8000-0000000000ff";
  EXPECT_EQ(outcome(call("preset.export_user", {{"id", missing}})),
            std::string("-32006 preset not found: ") + missing);
}

// Pins how a display name becomes a file name. A name of only dots and spaces falls back to
// "filament"; a device name such as Con is prefixed even before an extension, since Windows
// reserves it there too. A tab becomes "_" rather than being trimmed, and 200 letters are cut to
// 120 before ".json" is added.
TEST(ExportFileName, WindowsSafeNames) {
  const std::pair<std::string, std::string> cases[] = {
      {" . .. ", "filament.json"},
      {"Con", "_Con.json"},
      {"con.backup", "_con.backup.json"},
      {"LPT9 .x", "_LPT9 .x.json"},
      {"PLA: fast/strong", "PLA_ fast_strong.json"},
      {"Пластик", "Пластик.json"},
      {"..PETG\t", "PETG_.json"},
      {std::string(200, 'a'), std::string(120, 'a') + ".json"},
  };
  for (const auto& [name, file] : cases) {
    EXPECT_EQ(dispatch::profiles::preset::export_file_name(name), file) << name;
  }
}

// Entries are matched by position. Position 0 is unchanged and keeps "k0"; position 1 went from
// PLA to PETG and gets an explicit null; position 2 has no earlier entry to compare with and keeps
// "k2".
TEST(ClearChangedCatalogKeys, ComparesCommonPositionsOnly) {
  json previous = json::array({{{"material", "PLA"}, {"vendor", "A"}, {"catalog_key", "k0"}},
                               {{"material", "PLA"}, {"catalog_key", "k1"}}});
  json next = json::array({{{"material", "PLA"}, {"vendor", "A"}, {"catalog_key", "k0"}},
                           {{"material", "PETG"}},
                           {{"material", "ABS"}, {"catalog_key", "k2"}}});
  dispatch::profiles::preset::clear_changed_catalog_keys(previous, next);
  EXPECT_EQ(next[0]["catalog_key"], "k0");
  EXPECT_TRUE(next[1].contains("catalog_key"));
  EXPECT_TRUE(next[1]["catalog_key"].is_null());
  EXPECT_EQ(next[2]["catalog_key"], "k2");
  json untouched = next;
  // An earlier context that is not an array gives nothing to compare, so the new one must stay as
  // it is.
  dispatch::profiles::preset::clear_changed_catalog_keys(json::object(), untouched);
  EXPECT_EQ(untouched, next);
}

}  // namespace
