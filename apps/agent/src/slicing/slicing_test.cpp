// The pure parts of slicing: the job record, the bed centre, the READY line and the daemon's
// candidates; and the service's job bookkeeping over a scripted runner.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "slicing/daemon_client.hpp"
#include "slicing/daemon_proc.hpp"
#include "slicing/job.hpp"
#include "slicing/service.hpp"

namespace {

using nlohmann::json;
using namespace slicing;

TEST(SliceJobRecord, LeavesOutWhatIsNotSet) {
  SliceJob job;
  job.job_id = "01J";
  EXPECT_EQ(job.to_json(), (json{{"job_id", "01J"}, {"state", "slicing"}}));
  job.state = record::SliceJobState::Completed;
  job.gcode_path = "/t/job.gcode";
  // Zero is a set value, not a missing one, and must still appear in the JSON.
  job.total_layers = 0;
  job.suggested_filename = "a.gcode";
  EXPECT_EQ(job.to_json(), (json{{"job_id", "01J"},
                                 {"state", "completed"},
                                 {"gcode_path", "/t/job.gcode"},
                                 {"total_layers", 0},
                                 {"suggested_filename", "a.gcode"}}));
  job.warnings = {"w"};
  EXPECT_EQ(job.to_json()["warnings"], json::array({"w"}));
}

TEST(BedCenter, SizesWinThenOutlineThenDefault) {
  struct Case {
    json config;
    std::pair<double, double> want;
  };
  // The first case has both sources: the sizes give (150, 125), where the outline would give (5,
  // 5). The second has only an outline, 256 wide, hence 128. A point with a text coordinate spoils
  // the outline, and that case, like an empty config, falls back to (200, 200).
  const std::vector<Case> cases = {
      {{{"machine",
         {{"bed_size_x", 300}, {"bed_size_y", 250}, {"printable_area", {{0, 0}, {10, 10}}}}}},
       {150, 125}},
      {{{"machine", {{"printable_area", {{0, 0}, {256, 0}, {256, 256}, {0, 256}}}}}}, {128, 128}},
      {{{"machine", {{"bed_size_x", 220}, {"bed_size_y", 220}}}}, {110, 110}},
      {{{"machine", {{"printable_area", {{0, 0}, {"x", 1}}}}}}, {200, 200}},
      {json::object(), {200, 200}},
  };
  for (const auto& c : cases) EXPECT_EQ(bed_center(c.config), c.want) << c.config.dump();
}

TEST(SliceWarnings, KeepsNonBlankTextsUntrimmed) {
  // The blank texts and the number 3 are dropped, while " a " keeps its spaces. A `warnings` that
  // is no array counts as none.
  json ev = {{"warnings", {" a ", "", "  ", 3, "b"}}};
  EXPECT_EQ(slice_warnings(ev), (std::vector<std::string>{" a ", "b"}));
  EXPECT_TRUE(slice_warnings(json{{"warnings", "x"}}).empty());
  EXPECT_EQ(project_title("/m/benchy.3mf"), "benchy");
  // A path without a file name still gets a title.
  EXPECT_EQ(project_title("/"), "agent slice");
}

TEST(ReadyLine, ParsesPortAndTokenWordsAnywhere) {
  EXPECT_EQ(parse_ready_line("log: READY port=51234 token=abcdef"), (ReadyInfo{51234, "abcdef"}));
  EXPECT_EQ(parse_ready_line("READY token=t1 junk port=7"), (ReadyInfo{7, "t1"}));
  // A leading plus sign and an empty token are both accepted, as long as the two words are
  // present.
  EXPECT_EQ(parse_ready_line("READY port=+8080 token="), (ReadyInfo{8080, ""}));
  // In turn: a port above 65535, no token word, no port word, a port that is no number, and READY
  // in lower case, which does not match.
  for (const char* bad : {"READY port=70000 token=x", "READY port=12", "READY token=x",
                          "READY port=ab token=x", "ready port=1 token=x"}) {
    EXPECT_FALSE(parse_ready_line(bad)) << bad;
  }
  // Only the token's value is replaced; the text after it stays.
  EXPECT_EQ(redact_ready_line("READY port=1 token=secret x"), "READY port=1 token=<redacted> x");
}

TEST(DaemonCandidates, SiblingFirstThenBuildFolders) {
  // The agent's own folder comes first. The next candidate hangs off /a/b/c, three levels above
  // that folder, and the last off /a, five levels above.
  auto deep = daemon_candidates("/a/b/c/d/e/f/agent");
  ASSERT_EQ(deep.size(), 5u);
  EXPECT_EQ(deep[0], "/a/b/c/d/e/f/vantrel-slicer-daemon");
  EXPECT_EQ(deep[1], "/a/b/c/vantrel-slicer-daemon/target/release/vantrel-slicer-daemon");
  EXPECT_EQ(deep[4], "/a/vantrel-slicer-daemon/target/debug/vantrel-slicer-daemon");
  // So short a path has no ancestors that far up, which leaves just the sibling.
  EXPECT_EQ(daemon_candidates("/x/agent").size(), 1u);
}

TEST(DaemonClientError, TextForms) {
  using K = DaemonClientError::Kind;
  EXPECT_EQ((DaemonClientError{K::Timeout, "", "project.export_gcode"}).text(),
            "daemon did not answer project.export_gcode within 60s");
  EXPECT_EQ((DaemonClientError{K::Closed, "", "slice.request"}).text(),
            "daemon connection closed while waiting for slice.request");
  // The seconds in this text come from the limit passed in, here 30.
  EXPECT_EQ((StartError{StartError::Kind::NotReady, {}, "", std::chrono::seconds(30)}).text(),
            "daemon did not report READY within 30s");
}

// Runs are finished by the test.
struct ScriptedRunner : SliceRunner {
  std::mutex m;
  // Callbacks are kept after use and after a drop, so a test can deliver an end that comes too
  // late.
  std::vector<std::function<void(RunOutcome)>> pending;
  int dropped = 0;
  std::function<void()> start(SliceFileParams, std::function<void(RunOutcome)> done) override {
    std::lock_guard lock(m);
    pending.push_back(std::move(done));
    // Only counts the call. Unlike a real runner it does not silence `done`, which leaves the
    // service to ignore a late end by itself.
    return [this] {
      std::lock_guard lock(m);
      ++dropped;
    };
  }
  void finish(RunOutcome o) {
    std::function<void(RunOutcome)> f;
    {
      std::lock_guard lock(m);
      // Picks the newest run and copies its callback, so that it is called with `m` released; a
      // callback that came back into start() or a drop would otherwise deadlock.
      f = pending.back();
    }
    f(std::move(o));
  }
};

// Walks three jobs through one service: the first completes, the second is canceled, the third
// completes with the first one's path. Ends are delivered on the test's own thread, so each status
// can be checked right after finish() without waiting.
TEST(SlicingService, OneJobAtATimeCancelAndPresetsByGcode) {
  auto runner = std::make_shared<ScriptedRunner>();
  base::Broadcast<core::SliceEvent> events(64);
  SlicingService service(runner, events);
  // Subscribed before the first submit, so the list of states at the end covers every
  // announcement.
  auto rx = service.subscribe();

  SliceFileParams p;
  p.input = "/m.stl";
  p.presets.filament_spool_idx = 1;
  auto first = service.submit(p);
  ASSERT_TRUE(first);
  // The slot is taken, so this is refused, and the refusal names the running job. It announces
  // nothing, as the list at the end shows.
  auto busy = service.submit(p);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "already slicing job " + *first);
  EXPECT_EQ(service.status(*first)->to_json(), (json{{"job_id", *first}, {"state", "slicing"}}));

  runner->finish(RunResult{"d1", "/s/job.gcode", "m.gcode", {}, 12});
  EXPECT_EQ(service.status(*first)->state, record::SliceJobState::Completed);
  EXPECT_TRUE(service.cancel(*first));  // finished: unchanged
  EXPECT_EQ(service.status(*first)->state, record::SliceJobState::Completed);

  p.presets.filament_spool_idx = 2;
  auto second = service.submit(p);
  ASSERT_TRUE(second);
  EXPECT_TRUE(service.cancel(*second));
  // The first cancel took the entry, so this one succeeds without calling the runner, and
  // `dropped` stays at 1.
  EXPECT_TRUE(service.cancel(*second));
  EXPECT_EQ(runner->dropped, 1);
  EXPECT_EQ(service.status(*second)->to_json(), (json{{"job_id", *second}, {"state", "canceled"}}));
  // The cancel has claimed the settle flag, so this result changes neither the record nor the
  // event list.
  runner->finish(RunResult{"d2", "/s/job.gcode", "m.gcode", {}, 1});  // too late: ignored
  EXPECT_EQ(service.status(*second)->state, record::SliceJobState::Canceled);

  auto third = service.submit(p);
  ASSERT_TRUE(third);
  runner->finish(RunResult{"d3", "/s/job.gcode", "m.gcode", {}, 3});
  // The first and third jobs both completed with this path, using spool 1 and spool 2. The answer
  // 2 shows that the later job wins.
  EXPECT_EQ(service.presets_for_gcode("/s/job.gcode")->filament_spool_idx, 2u);
  EXPECT_FALSE(service.presets_for_gcode("/s/other.gcode"));

  EXPECT_TRUE(service.record_print_outcome(*third, PrintOutcome::job("p-1")));
  EXPECT_EQ(service.status(*third)->print_job_id, "p-1");
  EXPECT_EQ(service.cancel("X").error().text(), "no such slice job: X");

  std::vector<std::string> states;
  for (;;) {
    auto got = rx.try_recv();
    // Everything was sent before this loop began, so the first read without a value means that the
    // queue is drained.
    if (got.status != base::RecvStatus::Value) break;
    states.push_back(got.value->value["state"]);
  }
  // Two states for each of the three jobs, then a seventh: recording the print outcome announces
  // the third job again, still "completed".
  EXPECT_EQ(states, (std::vector<std::string>{"slicing", "completed", "slicing", "canceled",
                                              "slicing", "completed", "completed"}));
}

}  // namespace
