// Printer calibration values, as the router serves them over the profile store.
#include "dispatch/profile_families_testing.hpp"

namespace dispatch::printers {
namespace {

using nlohmann::json;
using testing::outcome;

class CalibrationArms : public testing::ProfileFamiliesTest {};

TEST_F(CalibrationArms, WritesListsClearsAndRefuses) {
  json set = {{"printer_id", "p1"},
              {"key", "nozzle_diameter"},
              {"value", 0.6},
              {"measured_by", "wizard"},
              {"slot_idx", 1.5}};
  EXPECT_EQ(ok("printer.set_calibration", set), (json{{"op", "set_calibration"},
                                                      {"printer_id", "p1"},
                                                      {"key", "nozzle_diameter"},
                                                      {"slot_idx", 0}}));
  set["slot_idx"] = 1;
  set["wizard_run_id"] = "run-7";
  ok("printer.set_calibration", set);
  auto listed = ok("printer.list_calibration", json{{"printer_id", "p1"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["slot_idx"], 1);
  EXPECT_EQ(listed[1]["wizard_run_id"], "run-7");
  std::vector<json> events;
  EXPECT_EQ(preset_events(&events),
            (std::vector<std::string>{"CalibrationChanged", "CalibrationChanged"}));
  EXPECT_EQ(events[1]["op"], "set");

  struct Case {
    json params;
    std::string outcome;
  } refused[] = {
      {json{{"printer_id", "p1"},
            {"key", "extruder_offset"},
            {"value", json::array({0, 0})},
            {"measured_by", "w"}},
       "-32023 calibration not applicable to key extruder_offset"},
      {json{{"printer_id", "p1"}, {"key", "nope"}, {"value", 1}, {"measured_by", "w"}},
       "-32002 invalid setting key: nope"},
      {json{{"printer_id", "p1"}, {"key", "nozzle_diameter"}, {"measured_by", "w"}},
       "-32603 internal: invalid value: data did not match any variant of untagged enum "
       "SettingValue"},
      {json{{"printer_id", "p1"}, {"key", "nozzle_diameter"}, {"value", 0.4}},
       "-32603 internal: missing measured_by"},
      // A slot past 32 bits would land on another slot.
      {json{{"printer_id", "p1"},
            {"key", "nozzle_diameter"},
            {"value", 0.4},
            {"measured_by", "w"},
            {"slot_idx", 4294967296LL}},
       "-32602 invalid params: slot_idx out of range: 4294967296"},
      {json{{"printer_id", "p1"},
            {"key", "nozzle_diameter"},
            {"value", 0.4},
            {"measured_by", "w"},
            {"slot_idx", 18446744073709551615ULL}},
       "-32602 invalid params: slot_idx out of range: 18446744073709551615"},
      {json{{"printer_id", "p1"},
            {"key", "nozzle_diameter"},
            {"value", 0.4},
            {"measured_by", "w"},
            {"slot_idx", -2147483649LL}},
       "-32602 invalid params: slot_idx out of range: -2147483649"},
      {json{{"key", "nozzle_diameter"}}, "-32603 internal: missing printer_id"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(outcome(call("printer.set_calibration", c.params)), c.outcome) << c.params;
  }
  EXPECT_TRUE(preset_events().empty());  // a refused write sends nothing
  EXPECT_EQ(outcome(call("printer.reset_calibration", json::object())),
            "-32603 internal: unknown method: printer.reset_calibration");

  EXPECT_EQ(ok("printer.clear_calibration", json{{"printer_id", "p1"}, {"slot_idx", 1}}),
            (json{{"op", "clear_calibration"}, {"printer_id", "p1"}}));
  EXPECT_EQ(ok("printer.list_calibration", json{{"printer_id", "p1"}}), json::array());
  events.clear();
  preset_events(&events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["key"], "");
  EXPECT_EQ(events[0]["slot_idx"], 0);
}

}  // namespace
}  // namespace dispatch::printers
