#include "dispatch/printing/print_confirm.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "dispatch/arms_testing.hpp"

namespace dispatch::printing::print_confirm {
namespace {

namespace fsys = printer::filament_systems;
using nlohmann::json;

json query(const char* print_stats, const char* idle_timeout) {
  json status = json::object();
  if (print_stats) status["print_stats"] = {{"state", print_stats}};
  if (idle_timeout) status["idle_timeout"] = {{"state", idle_timeout}};
  return json{{"result", {{"status", status}}}};
}

TEST(PrintConfirmState, PrintStatsAndIdleTimeoutGiveThePrinterState) {
  struct Case {
    const char* print_stats;
    const char* idle_timeout;
    PrintState want;
  };
  const Case cases[] = {
      {"standby", nullptr, PrintState::Idle},        {"complete", "Idle", PrintState::Idle},
      {"standby", "Printing", PrintState::Printing}, {"standby", "printing", PrintState::Idle},
      {"paused", "Printing", PrintState::Paused},    {"cancelled", nullptr, PrintState::Error},
      {"Printing", nullptr, PrintState::Unknown},    {nullptr, "Printing", PrintState::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print_state_of(query(c.print_stats, c.idle_timeout)), c.want)
        << (c.print_stats ? c.print_stats : "-") << " " << (c.idle_timeout ? c.idle_timeout : "-");
  }
  EXPECT_EQ(print_state_of(json::parse(R"({"result":{"status":{"print_stats":{"state":1}}}})")),
            PrintState::Unknown);
}

fsys::FilamentSystemStatus box(std::map<std::string, std::uint32_t> tools) {
  fsys::FilamentSystemStatus status;
  status.kind = fsys::FilamentSystemKind::QidiBox;
  status.label = "QIDI Box";
  status.tool_numbers_by_slot = std::move(tools);
  return status;
}

fsys::FilamentSystemSlot slot(fsys::SlotPresence presence, std::optional<std::string> type,
                              std::optional<std::string> material = std::nullopt) {
  fsys::FilamentSystemSlot s;
  s.presence = presence;
  s.material_type = std::move(type);
  s.material = std::move(material);
  return s;
}

TEST(PrintConfirmPreflight, SlotsAreMatchedToToolsAndCompared) {
  using P = fsys::SlotPresence;
  GcodeSummary summary{{"PLA", "PETG", "ABS"}, {0, 1, 2, 3}};
  fsys::FilamentSlotsState slots;
  slots.slots["slot10"] = slot(P::Present, "pla", "PLA Basic");
  slots.slots["slot2"] = slot(P::Empty, "PLA");
  slots.slots["slot3"] = slot(P::Unknown, "PLA ");
  json got = core::to_value(
      build_preflight(PrintState::Idle, summary,
                      box({{"slot2", 0}, {"slot10", 0}, {"slot3", 1}, {"slot4", 3}}), slots));
  EXPECT_EQ(got["problems"], json::parse(R"([
              {"code":"material_mismatch","message":"T1: в файле PETG, в slot3 записан PLA "},
              {"code":"tool_not_assigned","message":"T2: на машине за ним не закреплён слот"}])"));
  EXPECT_EQ(got["warnings"], json::parse(R"([
              "T1: машина не сказала, есть ли пруток в slot3",
              "T3: машина не сказала, есть ли пруток в slot4",
              "T3: у slot4 не записан материал, пруток не сверен"])"));
  EXPECT_EQ(got["tools"], json::parse(R"([
    {"tool":0,"filament_type":"PLA","machine_slot":"slot10","machine_material":"pla"},
    {"tool":1,"filament_type":"PETG","machine_slot":"slot3","machine_material":"PLA "},
    {"tool":2,"filament_type":"ABS","machine_slot":null,"machine_material":null},
    {"tool":3,"filament_type":null,"machine_slot":"slot4","machine_material":null}])"));
}

TEST(PrintConfirmPreflight, StatesFeedersAndMissingSystemsBlockOrWarn) {
  GcodeSummary none{{}, {}};
  json bare = core::to_value(build_preflight(PrintState::Paused, none, std::nullopt, {}));
  EXPECT_EQ(bare, json::parse(R"({"problems":[
      {"code":"printer_busy","message":"печать на паузе"},
      {"code":"gcode_without_summary","message":"в файле нет сводки материалов: сверять нечего"}],
    "warnings":["у принтера нет системы подачи: пруток не сверен"],"tools":[]})"));

  fsys::FilamentSystemStatus vexmoor = box({});
  vexmoor.kind = fsys::FilamentSystemKind::Tessivar;
  vexmoor.label = "Вексмур";
  json v =
      core::to_value(build_preflight(PrintState::Idle, GcodeSummary{{"PLA"}, {0}}, vexmoor, {}));
  ASSERT_EQ(v["problems"].size(), 1u);
  EXPECT_EQ(v["problems"][0]["code"], "vexmoor_needs_window");
  EXPECT_TRUE(v["tools"].empty());

  fsys::FilamentSlotsState slots;
  slots.connected = false;
  slots.changing = true;
  fsys::FilamentSystemStatus unmapped = box({});
  unmapped.tool_numbers_by_slot.reset();
  json f = core::to_value(
      build_preflight(PrintState::Error, GcodeSummary{{"PLA"}, {0}}, unmapped, slots));
  std::vector<std::string> codes;
  for (const auto& p : f["problems"]) codes.push_back(p["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"printer_error", "feeder_offline", "feeder_busy",
                                             "tool_map_unknown"}));
}

using testing::outcome;
class PrintConfirmArms : public testing::ArmsTest {
 protected:
  // The caller's files live beside the data folder: G-code inside it is never sent.
  void SetUp() override {
    ArmsTest::SetUp();
    files_ = dir_.path().string() + "-files";
    std::filesystem::remove_all(files_);
    std::filesystem::create_directories(files_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(files_, ec);
  }
  std::filesystem::path files_;
};

TEST_F(PrintConfirmArms, AnUnconnectedPrinterIsRefusedAsUnreadable) {
  std::filesystem::path gcode = files_ / "a.gcode";
  std::ofstream(gcode) << "G28\n; filament used [mm] = 12\n; filament_type = PLA\n";
  std::string id =
      ok("agent.printer.add",
         json{{"name", "B"}, {"address", "127.0.0.1:7125"}, {"kind", "klipper"}})["id"];
  json got =
      ok("agent.print.request_confirm", json{{"printer_id", id}, {"gcode_path", gcode.string()}});
  EXPECT_EQ(
      got, (json{{"status", "refused"},
                 {"preflight",
                  core::to_value(spool_query_error_text("printer " + id + " is not connected"))}}));
  EXPECT_EQ(outcome(call("agent.print.request_confirm",
                         json{{"printer_id", "nope"}, {"gcode_path", gcode.string()}})),
            "-33001 not found: nope");
  // A file that cannot be read names its path once and the system's reason; one that is not a
  // file (a FIFO would hold a blocking open for ever, a device would never end) is refused.
  const std::filesystem::path fifo = files_ / "fifo.gcode";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(files_ / "folder.gcode");
  const std::string x = (files_ / "x").string();
  const std::string folder = (files_ / "folder.gcode").string();
  const struct {
    std::string path;
    std::string outcome;
  } unreadable[] = {
      {x, "-32602 invalid params: " + x + ": No such file or directory"},
      {fifo.string(), "-32602 invalid params: " + fifo.string() + ": not a regular file"},
      {folder, "-32602 invalid params: " + folder + ": not a regular file"},
      {"/dev/zero", "-32602 invalid params: /dev/zero: not a regular file"},
  };
  for (const auto& u : unreadable) {
    EXPECT_EQ(outcome(call("agent.print.request_confirm",
                           json{{"printer_id", id}, {"gcode_path", u.path}})),
              u.outcome);
  }
  // The presets are read first: a bad selection is refused before the printer is looked up.
  struct {
    json presets;
    std::string outcome;
  } selections[] = {
      {json{{"filament_spool_idx", 1.5}},
       "-32602 invalid params: filament_spool_idx is not a spool: 1.5"},
      {json{{"machine_preset_id", 7}}, "-32602 invalid params: machine_preset_id must be a string"},
      {json("machine"), "-32602 invalid params: presets must be an object"},
  };
  for (const auto& c : selections) {
    EXPECT_EQ(outcome(call("agent.print.request_confirm", json{{"printer_id", "nope"},
                                                               {"gcode_path", gcode.string()},
                                                               {"presets", c.presets}})),
              c.outcome);
  }
  EXPECT_EQ(
      outcome(call("agent.print.request_confirm",
                   json{{"printer_id", id}, {"gcode_path", gcode.string()}, {"presets", nullptr}})),
      "ok");
  EXPECT_EQ(outcome(call("agent.window.answer", json{{"request_id", "r"}})),
            "-32602 invalid params: на просьбу к человеку отвечает только окно");
  EXPECT_EQ(outcome(call("agent.window.new_project")),
            "-32603 internal: окно Vantrel Ruridu закрыто: вкладку открывать некому");
}

}  // namespace
}  // namespace dispatch::printing::print_confirm
