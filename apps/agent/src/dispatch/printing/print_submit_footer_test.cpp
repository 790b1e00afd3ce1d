// The settings footer of a G-code, one behaviour to a suite: which of its lines counts, how much of
// a file is read for it, the filament lists it holds, and the machine's filament slots weighed
// against those.
#include "dispatch/printing/print_submit_footer.hpp"

#include <gtest/gtest.h>

#include "platform/temp_dir.hpp"

namespace dispatch::printing {
namespace {

namespace filsys = printer::filament_systems;

std::string write(const platform::TempFolder& dir, const std::string& name,
                  const std::string& text) {
  return dir.write_new_file(name, text).string();
}

// A G-code of more than 3 MB: a nozzle line before its last megabyte, the filament lines at its
// end.
std::string big_gcode(const platform::TempFolder& dir) {
  // The nozzle line sits more than 3,145,728 bytes before the end of the file, so a read that
  // found 0.8 must have gone past the last megabyte.
  std::string big = "; nozzle_diameter = 0.8\n" + std::string(3 << 20, 'G') +
                    "\n;filament_type=PLA;PETG;;ABS\n" +
                    ";  filament used [mm] = 0.00,1523.4, 0,12\n";
  return write(dir, "big.gcode", big);
}

TEST(GcodeFooterLines, TheLastLineOfTheExactKeyCounts) {
  // The piece x is no number and is dropped without spoiling its neighbours; the spaces and the
  // carriage return do no harm either.
  EXPECT_EQ(read_gcode_footer_nozzles("; nozzle_diameter = 0.4, x ,0.6\r\n"),
            (std::vector<double>{0.4, 0.6}));
  EXPECT_TRUE(read_gcode_footer_nozzles("; nozzle_diameter_extra = 0.4\n").empty());
  // The later line wins even though it holds no number, so the answer is empty and does not fall
  // back to 0.4.
  EXPECT_TRUE(
      read_gcode_footer_nozzles("; nozzle_diameter = 0.4\n; nozzle_diameter = none\n").empty());
}

TEST(GcodeFooterWindow, OnlyTheLastMegabyteOfAFileIsRead) {
  auto dir = platform::TempFolder::create();
  const std::string window = read_gcode_footer_window(big_gcode(dir));
  EXPECT_TRUE(gcode_footer_nozzles(window).empty());
}

TEST(GcodeFooterWindow, AFileThatCannotBeReadIsNamedWithItsReason) {
  auto dir = platform::TempFolder::create();
  const std::string missing = (dir.path() / "missing.gcode").string();
  // A plain try lets the message be compared; the failure below catches a call that returns
  // without throwing.
  try {
    (void)read_gcode_filament_types(missing);
    ADD_FAILURE() << "read";
  } catch (const base::CallerFileError& e) {
    EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory");
  }
}

TEST(GcodeFooterFilaments, TypesAreTheNonEmptyPiecesOfTheList) {
  auto dir = platform::TempFolder::create();
  // The empty third piece leaves no gap in the result, so ABS lands at index 2.
  EXPECT_EQ(read_gcode_filament_types(big_gcode(dir)),
            (std::vector<std::string>{"PLA", "PETG", "ABS"}));
}

TEST(GcodeFooterFilaments, UsedToolsAreThoseWithFilamentUsed) {
  auto dir = platform::TempFolder::create();
  const std::string window = read_gcode_footer_window(big_gcode(dir));
  // Tool numbers are positions in the list: 0.00 and 0 are skipped, 1523.4 stands at 1 and 12 at
  // 3.
  EXPECT_EQ(gcode_used_tools(window), (std::vector<std::uint32_t>{1, 3}));
}

TEST(FilamentSlots, WithoutTheMachinesToolsOfTheSlotsNothingIsCompared) {
  filsys::FilamentSystemStatus status;
  filsys::FilamentSlotsState slots;
  EXPECT_EQ(check_filament_slots({}, status, slots),
            (std::vector<std::string>{
                "машина не сказала, какой инструмент отвечает за слот — пруток не сверен"}));
}

TEST(FilamentSlots, DifferencesBecomeSortedWarnings) {
  filsys::FilamentSystemStatus status;
  filsys::FilamentSlotsState slots;
  // Only slot1 differs: pla and PLA match for tool 0 whatever the case, tool 7 lies beyond the two
  // types given, and slot3 is mapped to tool 0 but has no slot state to compare.
  status.tool_numbers_by_slot =
      std::map<std::string, std::uint32_t>{{"slot0", 0}, {"slot1", 1}, {"slot2", 7}, {"slot3", 0}};
  slots.slots["slot0"].material_type = "pla";
  slots.slots["slot1"].material_type = "PLA";
  slots.slots["slot1"].material = "PLA Basic";
  slots.slots["slot2"].material_type = "ABS";
  EXPECT_EQ(check_filament_slots({"PLA", "PETG"}, status, slots),
            (std::vector<std::string>{"slot1: в файле PETG, в машине PLA (PLA Basic)"}));
}

}  // namespace
}  // namespace dispatch::printing
