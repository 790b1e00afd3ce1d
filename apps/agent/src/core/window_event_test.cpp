// The JSON form of the window's requests: sorted keys, empty lists as [], unknown tool facts as
// null.
#include "core/window_event.hpp"

#include <gtest/gtest.h>

#include "record/json.hpp"

namespace core {
namespace {

namespace we = window_event;

// Comparing the compact text rather than JSON values also checks key order, which value equality
// would not show.
std::string text(WindowEvent e) { return record::to_compact(to_value(e)); }

TEST(WindowEventTest, PrintConfirmCarriesItsPreflightWithEveryKeyPresent) {
  struct Case {
    const char* name;
    Preflight preflight;
    const char* want_preflight;
  };
  // The braces fill problems, warnings and tools in declaration order, whereas the expected text
  // has tools before warnings because keys are sorted. 4294967295 is the largest 32-bit unsigned
  // value and must not come out as -1; the empty braces after it are absent optionals, expected as
  // null and not left out.
  const Case cases[] = {
      {"nothing found", {}, R"({"problems":[],"tools":[],"warnings":[]})"},
      {"a tool whose slot the printer did not name",
       {{{"tool_map_unknown", "T1: машина не сказала, какой слот за него отвечает"}},
        {},
        {{1, "PETG", std::nullopt, std::nullopt}}},
       R"({"problems":[{"code":"tool_map_unknown","message":"T1: машина не сказала, какой слот за него отвечает"}],)"
       R"("tools":[{"filament_type":"PETG","machine_material":null,"machine_slot":null,"tool":1}],"warnings":[]})"},
      {"a tool with nothing known at all",
       {{}, {"у принтера нет системы подачи: пруток не сверен"}, {{4294967295u, {}, {}, {}}}},
       R"({"problems":[],"tools":[{"filament_type":null,"machine_material":null,"machine_slot":null,"tool":4294967295}],)"
       R"("warnings":["у принтера нет системы подачи: пруток не сверен"]})"},
      {"a slot and its material",
       {{}, {}, {{0, "PLA", "lane2", "PLA Basic"}}},
       R"({"problems":[],"tools":[{"filament_type":"PLA","machine_material":"PLA Basic","machine_slot":"lane2","tool":0}],"warnings":[]})"},
  };
  for (const auto& c : cases) {
    WindowEvent e{we::PrintConfirm{
        "01J0000000000000000000000A", "p1", "Стол", "part.gcode", {"a", "b"}, true, c.preflight}};
    // "preflight" sorts after "parts" and before "printer_id", so the case's expected text is
    // spliced in at that point.
    EXPECT_EQ(text(e), std::string(R"({"file_name":"part.gcode","parts":["a","b"],"preflight":)") +
                           c.want_preflight +
                           R"(,"printer_id":"p1","printer_name":"Стол",)"
                           R"("request_id":"01J0000000000000000000000A","start":true,)"
                           R"("type":"PrintConfirm"})")
        << c.name;
    // The same text must come from the standalone overload, so the nested and the separate form
    // cannot drift apart.
    EXPECT_EQ(record::to_compact(to_value(c.preflight)), c.want_preflight) << c.name;
  }
}

}  // namespace
}  // namespace core
