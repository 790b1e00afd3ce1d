// The G-code reader of the test support code against small programs whose faults are known.
#include "support/gcode_reader.hpp"

#include <gtest/gtest.h>

namespace {

using support::gcode::klipper_rule_breaks;
using support::gcode::read;

TEST(GcodeReader, KlipperRuleBreaksAreFoundAndNamed) {
  struct Case {
    std::string program;
    std::vector<std::string> breaks;
  };
  const std::vector<Case> cases = {
      {"G28\nG1 X10 Y10 F6000\nM204 S3000\nM204 P2000 T3000\nG1 E-.8 F2400 ; retract\n", {}},
      {"G28\nG1 E-.8 F0\nG0 X1 F-5\n",
       {"line 2: G1 E-.8 F0: feed rate of 0 or less (\"Invalid speed\")",
        "line 3: G0 X1 F-5: feed rate of 0 or less (\"Invalid speed\")"}},
      {"G1 X1 Y1\nG28\n", {"line 1: G1 X1 Y1: move before homing (\"Must home axis first\")"}},
      // G28 with axes homes only those; the others stay unhomed until their own G28.
      {"G28 X Y\nG1 X5 Y5 F6000\nG1 Z5\nG28 Z\nG1 Z5\n",
       {"line 3: G1 Z5: move before homing (\"Must home axis first\")"}},
      {"G28\nM204 P5000\nG21 ; units\nM73 P10\n",
       {"line 2: M204 P5000: M204 without S and without both P and T",
        "line 3: G21: not a command Klipper runs", "line 4: M73 P10: not a command Klipper runs"}},
      {"G28\nM109\nG1 X1 Q2\n",
       {"line 2: M109: wait without S", "line 3: G1 X1 Q2: parameter Klipper ignores"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(klipper_rule_breaks(read(c.program)), c.breaks) << c.program;
  }
}

TEST(GcodeReader, FollowsPositionsThroughModesAndResets) {
  auto p = read(
      "G28\nG90\nM82\nG92 E0\nG1 X10 Y20 Z0.3 E1.5 F1200\nG1 E0.7\nG91\nG1 Z0.4 E-0.2\nG90\n"
      "M83\nG1 X30 E2\n; layer_height = 0.2\n");
  ASSERT_EQ(p.moves.size(), 4u);
  EXPECT_DOUBLE_EQ(p.moves[0].extruded, 1.5);
  EXPECT_DOUBLE_EQ(p.moves[1].extruded, -0.8);
  EXPECT_DOUBLE_EQ(p.moves[2].z1, 0.7);  // relative under G91, E as well
  EXPECT_DOUBLE_EQ(p.moves[2].extruded, -0.2);
  EXPECT_DOUBLE_EQ(p.moves[3].x0, 10);
  EXPECT_DOUBLE_EQ(p.moves[3].x1, 30);
  EXPECT_DOUBLE_EQ(p.moves[3].extruded, 2);  // M83: relative E under G90
  EXPECT_EQ(p.moves[3].feed, 1200);          // F stays until another is given
  EXPECT_EQ(p.settings.at("layer_height"), "0.2");
  EXPECT_EQ(support::gcode::find_block(p, "G91\nG1 Z0.4 E-0.2"), 6u);
  EXPECT_FALSE(support::gcode::find_block(p, "G91\nG1 Z0.5"));
}

}  // namespace
