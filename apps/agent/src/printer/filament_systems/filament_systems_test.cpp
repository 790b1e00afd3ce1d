/*
 * Checks both filament readers, the slot JSON and the status query path on hand-built snapshots,
 * with no printer or network involved. Two helpers build the input: one wraps a status object for
 * the QIDI box, the other lays out four spools with their macros, sensors and steppers. Most cases
 * run read_status first and pass its result to read_slot_state, the same order a caller needs,
 * then compare the JSON form, where an unknown value shows as null.
 */
#include "printer/filament_systems/filament_systems.hpp"

#include <gtest/gtest.h>

namespace printer::filament_systems {
namespace {

using nlohmann::json;

// The controller has to be in the object list as well as in the status, so the list is fixed here
// and each test varies only the status.
PrinterObjectsSnapshot qidi(json status) {
  return PrinterObjectsSnapshot{{"multi_color_controller"}, std::nullopt, std::move(status)};
}

TEST(QidiBox, SlotCountFromBoxCount) {
  struct Case {
    json hardware;
    std::size_t slots;
  };
  // Each box adds four slots: 2 gives 8, and 9 is capped at 4 boxes, giving 16. Zero, a negative
  // number, a fraction and missing hardware fall back to 4.
  const Case cases[] = {{json{{"box_count", 2}}, 8},   {json{{"box_count", 9}}, 16},
                        {json{{"box_count", 0}}, 4},   {json{{"box_count", -1}}, 4},
                        {json{{"box_count", 2.5}}, 4}, {json(), 4}};
  for (const auto& c : cases) {
    json controller = json::object();
    if (!c.hardware.is_null()) controller["hardware"] = c.hardware;
    auto s = read_status(qidi(json{{"multi_color_controller", controller}}));
    ASSERT_TRUE(s) << c.hardware;
    EXPECT_EQ(s->slots.size(), c.slots) << c.hardware;
  }
  // The controller is listed but has no status entry, which is not enough for recognition.
  EXPECT_FALSE(read_status(qidi(json{{"toolhead", json::object()}})));
}

TEST(QidiBox, ToolAssignmentsDropAmbiguousAndOddNames) {
  auto tools = [](json variables) {
    auto s = read_status(qidi(json{{"multi_color_controller", json::object()},
                                   {"save_variables", {{"variables", variables}}}}));
    return s->tool_numbers_by_slot ? json(*s->tool_numbers_by_slot) : json();
  };
  // Tools 0 and 1 both claim slot0, so that slot is dropped and only slot3 with tool 2 remains.
  EXPECT_EQ(tools(json{{"value_t0", "slot0"}, {"value_t1", "slot0"}, {"value_t2", "slot3"}}),
            json({{"slot3", 2}}));
  // When the clash removes the last entry, the map is absent, not empty.
  EXPECT_EQ(tools(json{{"value_t0", "slot0"}, {"value_t1", "slot0"}}), nullptr);
  // Each entry breaks one rule: tool 16 and slot 16 are past the limit of 15, "Slot1" has the
  // wrong case, and "01" and "+3" are not plain decimals.
  EXPECT_EQ(tools(json{{"value_t16", "slot1"},
                       {"value_t1", "slot16"},
                       {"value_t2", "Slot1"},
                       {"value_t01", "slot1"},
                       {"value_t3", "slot+3"}}),
            nullptr);
  // With no box count there are four slots, yet an assignment to slot12 is kept: the tool map is
  // not cut to the slot list.
  EXPECT_EQ(tools(json{{"value_t4", "slot12"}}), json({{"slot12", 4}}));
}

TEST(QidiBox, SlotStateFlags) {
  // Only the integers 1 and 0 decide presence, so slot2 with 2 and slot3 with the string "1" must
  // both read as unknown.
  auto status = json::parse(R"({
    "multi_color_controller": {"hardware": {"connected": true},
      "slots": {"states": {"slot0": 1, "slot1": 0, "slot2": 2, "slot3": "1"},
                "materials": {"slot0": {"filament": {"filament": "PLA Basic", "type": "PLA"},
                                         "color": "#ff0000", "vendor": "V"}}}},
    "box_extras": {"is_tool_change": 5},
    "save_variables": {"variables": {"enable_box": 1}}})");
  auto system = read_status(qidi(status));
  auto v = to_json(read_slot_state(status, *system));
  EXPECT_EQ(v["slots"]["slot0"], json({{"presence", "present"},
                                       {"material", "PLA Basic"},
                                       {"material_type", "PLA"},
                                       {"color", "#ff0000"},
                                       {"vendor", "V"}}));
  EXPECT_EQ(v["slots"]["slot1"]["presence"], "empty");
  EXPECT_EQ(v["slots"]["slot2"]["presence"], "unknown");
  EXPECT_EQ(v["slots"]["slot3"]["presence"], "unknown");
  EXPECT_EQ(v["changing"], true);
  EXPECT_EQ(v["connected"], true);
  // The same system value is reused after the edit, since the slot reader takes only the slot
  // names from it and reads the rest from the status passed in.
  status["save_variables"]["variables"]["enable_box"] = 0;
  // 1.0 is a float, not an integer, so changing becomes null instead of true.
  status["box_extras"]["is_tool_change"] = 1.0;
  v = to_json(read_slot_state(status, *system));
  EXPECT_EQ(v["connected"], false);
  EXPECT_EQ(v["changing"], nullptr);
}

// The standard Vexmoor layout: spools 1 and 2 on head 0, 3 and 4 on head 1, one stepper each.
PrinterObjectsSnapshot vexmoor(json variables, json extra_status = json::object()) {
  PrinterObjectsSnapshot s;
  json settings = json::object();
  for (int n = 1; n <= 4; ++n) {
    std::string head = n <= 2 ? "extruder" : "extruder1";
    std::string stepper = "feeder" + std::to_string(n);
    s.objects.push_back("gcode_macro choose_spool_" + std::to_string(n));
    settings["gcode_macro choose_spool_" + std::to_string(n)] = {
        {"gcode", "ACTIVATE_EXTRUDER EXTRUDER=" + head + " # comment\r\n" +
                      "SYNC_EXTRUDER_MOTION EXTRUDER=" + stepper + " MOTION_QUEUE=" + head}};
  }
  s.objects.push_back("extruder");
  s.objects.push_back("extruder1");
  s.settings = settings;
  json status = {{"save_variables", {{"variables", variables}}}};
  // These are the three sensors spool 1 needs: 2*1-1, 2*1 and 0+9. Other spools lack theirs unless
  // a test adds them.
  for (int fs : {1, 2, 9}) {
    status["filament_switch_sensor FS" + std::to_string(fs)] = {{"enabled", true},
                                                                {"filament_detected", true}};
  }
  // Spool 1's stepper follows head 0 and spool 2's is released with an explicit null, as readiness
  // of spool 1 requires.
  status["extruder_stepper feeder1"] = {{"motion_queue", "extruder"}};
  status["extruder_stepper feeder2"] = {{"motion_queue", nullptr}};
  // Extra entries are applied last, so a test can replace a default as well as add to it.
  for (auto& [k, v] : extra_status.items()) status[k] = v;
  s.status = status;
  return s;
}

TEST(Vexmoor, ReadySpoolMapsToItsHead) {
  auto s = read_status(vexmoor(json{{"loaded_1", 1}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, FilamentSystemKind::Tessivar);
  EXPECT_EQ(s->head_count, 2u);
  // The tool number of a ready spool is its head, here 0; the other three spools have no entry.
  EXPECT_EQ(json(*s->tool_numbers_by_slot), json({{"spool_1", 0}}));
  EXPECT_EQ(s->readiness_by_slot->at("spool_2"), false);

  // Both spools of head 0 loaded: neither is ready.
  auto both = read_status(vexmoor(json{{"loaded_1", 1}, {"loaded_2", "1"}}));
  EXPECT_TRUE(both->tool_numbers_by_slot->empty());
  // A need flag that is neither clear nor set blocks the head.
  for (json odd : {json(0.0), json(nullptr)}) {
    auto blocked = read_status(vexmoor(json{{"loaded_1", 1}, {"need_to_eject_spool_2", odd}}));
    EXPECT_TRUE(blocked->tool_numbers_by_slot->empty()) << odd;
  }
}

TEST(Vexmoor, RecognitionAndSlotState) {
  PrinterObjectsSnapshot bare;
  // Spools 1 and 3 are accepted whatever the letter case, while 0, 65 and "01" fall outside the
  // plain numbers 1 to 64.
  bare.objects = {"gcode_macro choose_spool_1", "GCODE_MACRO Eject_Spool_3",
                  "gcode_macro place_spool_0", "gcode_macro place_spool_65",
                  "gcode_macro place_spool_01"};
  auto s = read_status(bare);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->slots, (std::vector<std::string>{"spool_1", "spool_3"}));
  // Without settings there are no macro bodies to read, so no spool gets a head, though the system
  // is still recognised.
  EXPECT_EQ(s->head_count, 0u);
  EXPECT_TRUE(s->tool_numbers_by_slot->empty());

  // Spool 1 has both its sensors detecting, whereas spool 2's pair, 3 and 4, disagree and must
  // give unknown.
  auto snap = vexmoor(
      json{{"spool_1_material", "  'PLA'  "}, {"spool_2_material", "''"}},
      json{{"filament_switch_sensor FS3", {{"enabled", true}, {"filament_detected", true}}},
           {"filament_switch_sensor FS4", {{"enabled", true}, {"filament_detected", false}}}});
  auto system = read_status(snap);
  auto v = to_json(read_slot_state(*snap.status, *system));
  EXPECT_EQ(v["slots"]["spool_1"]["presence"], "present");
  EXPECT_EQ(v["slots"]["spool_1"]["material"], "PLA");
  EXPECT_EQ(v["slots"]["spool_1"]["material_type"], "PLA");
  EXPECT_EQ(v["slots"]["spool_2"]["material"], nullptr);
  EXPECT_EQ(v["slots"]["spool_2"]["presence"], "unknown");
  EXPECT_EQ(v["changing"], false);
  EXPECT_EQ(v["connected"], true);
  // With no saved variables at all, both flags are unknown, not false.
  auto none = to_json(read_slot_state(json::object(), *system));
  EXPECT_EQ(none["changing"], nullptr);
  EXPECT_EQ(none["connected"], nullptr);
}

TEST(FilamentSystems, QueryNamesAndPath) {
  EXPECT_EQ(query_object_names(), (std::vector<std::string>{"multi_color_controller", "box_extras",
                                                            "save_variables", "toolhead"}));
  // The duplicate stepper is merged and its space encoded; the capitalised name and the sensor
  // name without a trailing space are skipped.
  EXPECT_EQ(status_query_path({"toolhead", "extruder_stepper a", "Extruder_stepper b",
                               "filament_switch_sensor", "extruder_stepper a"}),
            "/printer/objects/query?box_extras&extruder_stepper%20a&multi_color_controller&"
            "save_variables&toolhead");
}

}  // namespace
}  // namespace printer::filament_systems
