/*
 * Folds hand-written Moonraker status objects into a status with `merge_status_report` and checks
 * the kept fields, the typed print record and the JSON form. Time is a plain number argument, so
 * the results depend neither on a clock nor on a printer. Tests that need just the end result go
 * through `merged`; those that look at the status between reports, or start from preset fields,
 * call the merge themselves. A recurring theme is the difference between a field left as it was,
 * one cleared and one never set.
 */
#include "printer/status.hpp"

#include <gtest/gtest.h>

#include "record/json.hpp"

namespace printer {
namespace {

using nlohmann::json;

// Reports are folded in list order into one status, so a later one meets what the earlier ones
// left. All carry the time 1000.
PrinterStatusEvent merged(std::initializer_list<json> reports) {
  PrinterStatusEvent s;
  s.printer_id = "p1";
  for (const auto& r : reports) merge_status_report(s, r, 1000);
  return s;
}

// Comparing the whole text also pins which keys exist. The expected texts list keys alphabetically
// because nlohmann's default object is a sorted map.
std::string wire(const PrinterStatusEvent& s) { return record::to_compact(to_json(s)); }

TEST(StatusMerge, SubscribeReplyFillsTheStatusAsTheWindowSeesIt) {
  auto s = merged({json::parse(
      R"({"extruder":{"temperature":205.3,"target":210,"power":0.5},)"
      R"("print_stats":{"state":"printing","filename":"cube.gcode","print_duration":12}})")});
  auto v = to_json(s);
  EXPECT_EQ(v.size(), 9u);
  EXPECT_EQ(v["state"], "printing");
  // The nozzle alone brings the whole temperatures object into being: the bed shows zeros, the
  // chamber stays null. 205.3 has no exact 32-bit form, so widening it shows 205.3000030517578;
  // power 0.5 becomes 50 percent.
  EXPECT_EQ(record::to_compact(v["temperatures"]),
            R"({"bed":{"current":0.0,"power_pct":0.0,"target":0.0},"chamber":null,)"
            R"("nozzle":{"current":205.3000030517578,"power_pct":50.0,"target":210.0}})");
  EXPECT_EQ(record::to_compact(v["progress"]),
            R"({"current_layer":null,"elapsed_seconds":12,"estimated_total_seconds":null,)"
            R"("filename":"cube.gcode","job_id":null,"progress_pct":0.0,"total_layers":null})");
  EXPECT_EQ(v["position"], nullptr);
  EXPECT_EQ(v["firmware"], nullptr);
}

// The print's typed record, from an emergency stop as a real printer reports it: what each report
// names, and what the printer named before, kept.
TEST(StatusMerge, ThePrintsRecordKeepsWhatThePrinterLastNamed) {
  PrinterStatusEvent s;
  merge_status_report(
      s,
      json::parse(R"({"print_stats":{"state":"printing","filename":"long.gcode",)"
                  R"("total_duration":0.25,"message":""},)"
                  R"("virtual_sdcard":{"file_position":139260},)"
                  R"("webhooks":{"state":"ready","state_message":"Printer is ready"}})"),
      1000);
  // The `named_` fields tell what the latest report itself carried, while their plain counterparts
  // keep the last known value.
  EXPECT_EQ(s.print.named_print_state, "printing");
  EXPECT_TRUE(s.print.named_file);
  EXPECT_EQ(s.print.file_position, 139260);
  EXPECT_EQ(s.print.host_state, "ready");
  merge_status_report(s,
                      json::parse(R"({"print_stats":{"total_duration":1.26,"state":"paused"},)"
                                  R"("virtual_sdcard":{"is_active":false},)"
                                  R"("webhooks":{"state":"shutdown","state_message":"Shutdown"}})"),
                      1001);
  // The second report names no file, so `file` keeps "long.gcode" while `named_file` drops to
  // false. Neither the empty message of the first report nor the silence of the second leaves a
  // message.
  EXPECT_EQ(s.print.print_state, "paused");
  EXPECT_EQ(s.print.file, "long.gcode");
  EXPECT_FALSE(s.print.named_file);
  EXPECT_EQ(s.print.message, std::nullopt);
  EXPECT_EQ(s.print.total_duration, 1.26);
  EXPECT_EQ(s.print.named_total_duration, 1.26);
  EXPECT_EQ(s.print.file_position, 139260);
  EXPECT_EQ(s.print.host_state, "shutdown");
  EXPECT_EQ(s.print.host_message, "Shutdown");
  // Only the duration is named now, so `named_print_state` empties while the kept "paused" and
  // "shutdown" survive.
  merge_status_report(s, json::parse(R"({"print_stats":{"total_duration":1.5}})"), 1002);
  EXPECT_EQ(s.print.named_print_state, std::nullopt);
  EXPECT_EQ(s.print.print_state, "paused");
  EXPECT_EQ(s.print.host_state, "shutdown");
}

TEST(StatusMerge, NothingKnownWritesNullsForEveryOptionalKey) {
  PrinterStatusEvent s;
  s.printer_id = "p1";
  EXPECT_EQ(wire(s),
            R"({"error_message":null,"firmware":null,"position":null,"print_cancelled":false,)"
            R"("printer_id":"p1","progress":null,"state":"disconnected","temperatures":null,)"
            R"("timestamp":0})");
}

// An unknown text such as "weird" leaves the state alone but still clears the cancelled flag.
// "cancelled" is the one text here that ends with the flag set, and it comes with the Error state.
TEST(StatusMerge, PrintStatsStateTable) {
  struct Case {
    const char* text;
    PrinterState state;
    bool cancelled;
  };
  const Case cases[] = {
      {"standby", PrinterState::Idle, false},      {"ready", PrinterState::Idle, false},
      {"printing", PrinterState::Printing, false}, {"paused", PrinterState::Paused, false},
      {"complete", PrinterState::Idle, false},     {"cancelled", PrinterState::Error, true},
      {"error", PrinterState::Error, false},       {"weird", PrinterState::Paused, false},
  };
  for (const auto& c : cases) {
    // Start paused and cancelled so that "unchanged" and "cleared" are visible.
    PrinterStatusEvent s;
    s.state = PrinterState::Paused;
    s.print_cancelled = true;
    merge_status_report(s, json{{"print_stats", {{"state", c.text}}}}, 1);
    EXPECT_EQ(s.state, c.state) << c.text;
    EXPECT_EQ(s.print_cancelled, c.cancelled) << c.text;
  }
  PrinterStatusEvent s;
  s.print_cancelled = true;
  // A number in place of the text differs from an unknown text: here the flag is not cleared.
  merge_status_report(s, json{{"print_stats", {{"state", 3}}}}, 1);
  EXPECT_TRUE(s.print_cancelled);  // not a text: unchanged
}

TEST(StatusMerge, NumberRulesAndPartialReports) {
  // The second position has too few numbers and is dropped whole, so z stays 3 from the first. A
  // duration of -5 is raised to 0, and the progress of `display_status` (0.42) wins over that of
  // `virtual_sdcard` (0.40).
  auto s = merged(
      {json::parse(R"({"heater_generic chamber":{"target":40}})"),
       json::parse(R"({"toolhead":{"position":[1,2,3,4]}})"),
       json::parse(R"({"toolhead":{"position":[9,9]}})"),
       json::parse(
           R"({"print_stats":{"print_duration":-5,"info":{"current_layer":3.0,"total_layer":7}},)"
           R"("display_status":{"progress":0.42},"virtual_sdcard":{"progress":0.40}})")});
  ASSERT_TRUE(s.temperatures && s.temperatures->chamber);
  EXPECT_EQ(s.temperatures->chamber->target, 40.0f);
  EXPECT_EQ(s.temperatures->chamber->current, 0.0f);
  ASSERT_TRUE(s.position);
  EXPECT_EQ((*s.position)[2], 3.0f);
  ASSERT_TRUE(s.progress);
  EXPECT_EQ(s.progress->elapsed_seconds, 0u);
  EXPECT_FALSE(s.progress->current_layer);  // a float is no count
  EXPECT_EQ(s.progress->total_layers, 7u);
  EXPECT_FLOAT_EQ(s.progress->progress_pct, 42.0f);

  // 5e9 seconds do not fit 32 bits and stop at the largest value, 4294967295, instead of wrapping
  // round.
  auto big = merged({json::parse(R"({"print_stats":{"print_duration":5e9}})")});
  // Nothing makes the progress worth keeping but the time.
  ASSERT_TRUE(big.progress);
  EXPECT_EQ(big.progress->elapsed_seconds, 4294967295u);

  // An empty file name and a zero duration say nothing of a print, so no progress object appears.
  auto empty = merged({json::parse(R"({"print_stats":{"filename":"","print_duration":0}})")});
  EXPECT_FALSE(empty.progress);

  // An object the merge takes nothing from still moves the timestamp.
  auto fan = merged({json::parse(R"({"fan":{"speed":1}})")});
  EXPECT_EQ(fan.timestamp, 1000);
  EXPECT_FALSE(fan.temperatures);
}

// An empty message does not count as a replacement, so the earlier fault text remains.
TEST(StatusMerge, MessageSticksUntilReplaced) {
  auto s = merged({json::parse(R"({"print_stats":{"message":"Heater fault"}})"),
                   json::parse(R"({"print_stats":{"message":""}})")});
  EXPECT_EQ(s.error_message, "Heater fault");
}

}  // namespace
}  // namespace printer
