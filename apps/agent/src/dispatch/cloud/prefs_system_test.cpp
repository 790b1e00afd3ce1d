/*
 * Exercises the preference and telemetry-status methods through the router, against real files in
 * the paths of the fixture's state. One group checks what is saved, what is refused and how a
 * failed save is answered; the other fills the outbox folder and compares the figures reported for
 * it.
 */
#include "dispatch/cloud/prefs_system.hpp"

#include <fstream>
#include <thread>

#include "base/read_file.hpp"
#include "dispatch/arms_testing.hpp"

namespace dispatch::cloud {
namespace {

using nlohmann::json;
using testing::outcome;

class PrefsArms : public testing::ArmsTest {};

TEST_F(PrefsArms, SetLanguageWritesPrefsAndRefusesOthers) {
  EXPECT_EQ(ok("agent.prefs.get"), json({{"language", "en"}, {"telemetry_opt_in", "off"}}));
  EXPECT_EQ(ok("agent.prefs.set_language", {{"language", "ru"}, {"other", 1}}),
            json({{"language", "ru"}}));
  EXPECT_EQ(ok("agent.prefs.get")["language"], "ru");
  // Parsed again from disk, because the get call above could be answered from memory without a
  // save.
  auto stored = prefs::parse(base::read_file(state_->paths.prefs_file));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->language, "ru");

  // Case and region suffixes are not folded: "RU" and "en-US" are as unknown as "de".
  for (const char* bad : {"de", "RU", "en-US", ""}) {
    EXPECT_EQ(
        outcome(call("agent.prefs.set_language", {{"language", bad}})),
        std::string("-32602 invalid params: unknown language: ") + bad + " (expected en/ru/pl/ar)");
  }
  EXPECT_EQ(outcome(call("agent.prefs.set_language", json::object())),
            "-32602 invalid params: missing field `language`");
  // None of the refused calls changed the language set earlier.
  EXPECT_EQ(ok("agent.prefs.get")["language"], "ru");
}

TEST_F(PrefsArms, SetLanguageThatCannotBeSavedIsInternal) {
  // A folder in the place of prefs.json: the rename over it fails.
  std::filesystem::create_directories(state_->paths.prefs_file / "x");
  auto r = call("agent.prefs.set_language", {{"language", "pl"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), -32603);
  EXPECT_EQ(r.error().message(), "internal: renaming to " + state_->paths.prefs_file.string());
}

// Every method that saves prefs answers a file that cannot be written with the write's own text.
TEST_F(PrefsArms, EverySaveThatFailsAnswersInternalWithTheWriteText) {
  // The folder holds an entry, so it cannot be replaced by renaming a file over it, and each save
  // below fails at that step.
  std::filesystem::create_directories(state_->paths.prefs_file / "x");
  const std::string answer = "-32603 internal: renaming to " + state_->paths.prefs_file.string();
  struct Case {
    const char* method;
    json params;
  } cases[] = {
      {"agent.prefs.set_language", {{"language", "pl"}}},
      {"agent.lumen.telemetry.opt_in", {{"level", "frames"}}},
      {"agent.errors.set_enabled", {{"enabled", true}}},
      {"agent.errors.mark_notice_shown", json()},
  };
  // The method name is printed on a mismatch, since the cases share one expected answer.
  for (const auto& c : cases) EXPECT_EQ(outcome(call(c.method, c.params)), answer) << c.method;
}

class TelemetryStatus : public testing::ArmsTest {
 protected:
  // Sets the write time explicitly, so the newest-first order does not hang on how fast the files
  // are created.
  void payload(const std::string& name, std::size_t bytes,
               std::filesystem::file_time_type written) {
    const auto path = state_->outbox_dir / name;
    std::ofstream(path) << std::string(bytes, 'x');
    std::filesystem::last_write_time(path, written);
  }
};

TEST_F(TelemetryStatus, CountsPayloadFilesAndListsTheTwentyNewest) {
  EXPECT_EQ(ok("agent.lumen.telemetry.get_status"), json({{"opt_in_level", "off"},
                                                          {"outbox",
                                                           {{"count", 0},
                                                            {"total_bytes", 0},
                                                            {"recent_ids", json::array()},
                                                            {"max_bytes", 524288000}}}}));
  const auto base_time = std::filesystem::file_time_type::clock::now();
  // Creates p100 to p124, 10 bytes each and one second apart, so a higher number means a newer
  // file.
  for (int i = 0; i < 25; ++i) {
    payload("p" + std::to_string(100 + i) + ".payload.json", 10,
            base_time + std::chrono::seconds(i));
  }
  payload(".payload.json", 5, base_time);
  // This file lacks the suffix and the next entry is a folder with it, so neither is counted.
  payload("other.json", 5, base_time);
  std::filesystem::create_directories(state_->outbox_dir / "dir.payload.json");

  json status = ok("agent.lumen.telemetry.get_status")["outbox"];
  // ".payload.json" alone counts, with the empty id.
  EXPECT_EQ(status["count"], 26);
  // 25 payloads of 10 bytes plus the 5 bytes of the file with the empty id make 255.
  EXPECT_EQ(status["total_bytes"], 255);
  ASSERT_EQ(status["recent_ids"].size(), 20u);
  EXPECT_EQ(status["recent_ids"][0], "p124");
  // The twenty newest run from p124 down to p105, so p100 to p104 and the empty id are counted but
  // not listed.
  EXPECT_EQ(status["recent_ids"][19], "p105");
}

TEST_F(TelemetryStatus, MissingOutboxIsEmpty) {
  // Calls the function directly with the folder gone, expecting a normal empty status instead of
  // an error.
  std::filesystem::remove_all(state_->outbox_dir);
  auto status = telemetry_outbox_status(state_->outbox_dir);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->count, 0u);
  EXPECT_EQ(status->max_bytes, 524288000u);
}

}  // namespace
}  // namespace dispatch::cloud
