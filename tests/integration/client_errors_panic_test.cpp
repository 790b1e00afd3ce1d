// Panics of the agent as reports in the error outbox: the agent built with its failure trigger
// (agent.errors.test_fail), failing in a handler, in a detached task, in a blocking job, in
// std::terminate and on the main thread.
#include <csignal>
#include <regex>

#include "client_errors_testing.hpp"
#include "support/private_tmpfs.hpp"

namespace client_errors_test::client_errors_panic_test {
namespace {

const fs::path kTestFailAgent = TESTFAIL_AGENT_EXECUTABLE;

class Panics : public ClientErrorsFixture {
 protected:
  void SetUp() override {
    // Keep the reports in the outbox: the cloud is down for this test.
    cloud_.route("/v1/client-errors", support::FakeNimbusWay::json_reply(503, "{}"));
  }
  std::string fire(const std::string& text, const std::string& in) {
    return error("agent.errors.test_fail", json{{"text", text}, {"in", in}});
  }
  // The events whose message starts with `prefix`, once there are `n` of them (or on time-out).
  std::vector<json> wait_for_events(const std::string& prefix, std::size_t n) {
    std::vector<json> hits;
    support::wait_in_folder(outbox(), 60s, [&] {
      hits.clear();
      for (auto& e : outbox_events()) {
        if (e["message"].get<std::string>().starts_with(prefix)) hits.push_back(e);
      }
      return hits.size() >= n;
    });
    return hits;
  }
};

TEST_F(Panics, HandlerPanicBecomesOneScrubbedReportPerLikeMessageUpToTwenty) {
  start(kTestFailAgent);
  EXPECT_EQ(fire("boom 1", "handler"), "-32603 internal: boom 1");

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(outbox())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}\\.json")))
      << files[0];
  const std::string text = read(files[0]);
  EXPECT_EQ(text.find("bob@example.com"), std::string::npos);
  json event = json::parse(text);
  EXPECT_EQ(event["app"], "revazi");
  EXPECT_EQ(event["kind"], "agent_error");
  // The place is the line and column in the agent's source, which only an edit there moves.
  EXPECT_TRUE(std::regex_match(
      event["message"].get<std::string>(),
      std::regex(R"(panic: boom 1 at apps/agent/src/server/session\.cpp:[0-9]+:[0-9]+)")))
      << event;
  EXPECT_EQ(event["context"], json({{"action", "panic"}}));
  EXPECT_EQ(event["suppressed"], 0);
  EXPECT_EQ(event["attach_agent_log"], false);
  EXPECT_NE(event["logs"]["agent"].get<std::string>().find("<EMAIL>"), std::string::npos);
  EXPECT_EQ(event["platform"]["os"], "linux");
  EXPECT_EQ(result("agent.errors.status")["queued"], 1);

  // Messages that differ only in a number are one group: twenty reports, the rest counted.
  for (int i = 2; i <= 21; ++i) {
    EXPECT_EQ(fire("boom " + std::to_string(i), "handler"),
              "-32603 internal: boom " + std::to_string(i));
  }
  EXPECT_EQ(wait_for_events("panic: boom ", 20).size(), 20u);
  EXPECT_EQ(result("agent.errors.status")["queued"], 20);
  // The agent keeps serving.
  EXPECT_EQ(result("agent.lumen.telemetry.opt_in", json{{"level", "anonymous"}}),
            json({{"opt_in_level", "anonymous"}}));

  // Switching reports off empties the outbox.
  EXPECT_EQ(result("agent.errors.set_enabled", json{{"enabled", false}}),
            json({{"enabled", false}}));
  EXPECT_TRUE(outbox_events().empty());
  EXPECT_EQ(result("agent.errors.status")["queued"], 0);
  EXPECT_EQ(fire("boom 22", "handler"), "-32603 internal: boom 22");
  EXPECT_TRUE(outbox_events().empty());
}

TEST_F(Panics, TaskAndBlockingJobPanicsAreReportedOnceAndTheAgentGoesOn) {
  start(kTestFailAgent);
  EXPECT_EQ(result("agent.errors.test_fail", json{{"text", "task failed 7"}, {"in", "task"}}),
            json({{"fired", true}}));
  auto task = wait_for_events("panic: task failed 7 at ", 1);
  ASSERT_EQ(task.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      task[0]["message"].get<std::string>(),
      std::regex(R"(panic: task failed 7 at tests/support/failure_trigger\.cpp:[0-9]+:[0-9]+)")))
      << task[0];
  EXPECT_EQ(task[0]["context"], json({{"action", "panic"}}));

  // The job's failure reaches the handler, which answers -32603; the panic is the job's, once.
  EXPECT_EQ(fire("job failed 8", "job"), "-32603 internal: job failed 8");
  auto job = wait_for_events("panic: job failed 8 at ", 1);
  ASSERT_EQ(job.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      job[0]["message"].get<std::string>(),
      std::regex(R"(panic: job failed 8 at tests/support/failure_trigger\.cpp:[0-9]+:[0-9]+)")))
      << job[0];
  // The handler's own report would name the session; none came. A handler's report is queued
  // before its answer goes out, so the answer above orders after it.
  EXPECT_EQ(result("agent.errors.status")["queued"], 2);
}

// The outbox on a full volume (a small tmpfs in this test's own mount namespace): the report is
// lost, the agent goes on, and its log says why.
TEST_F(Panics, AReportThatCannotBeQueuedNamesTheCause) {
  support::PrivateTmpfs volume(outbox(), "size=64k,mode=0700");
  if (!volume.refused().empty()) GTEST_SKIP() << volume.refused();
  ASSERT_TRUE(support::fill_volume(outbox() / "filler"));
  start(kTestFailAgent);
  EXPECT_EQ(fire("full 1", "handler"), "-32603 internal: full 1");
  auto line = agent_->wait_for_log("cannot queue agent error report");
  ASSERT_TRUE(line) << agent_->stderr_text();
  const std::regex full("writing " + outbox().string() +
                        R"(/[^/]+\.json\.tmp: No space left on device)");
  const std::string error = line->at("fields").at("error");
  EXPECT_TRUE(std::regex_match(error, full)) << error;
  EXPECT_EQ(result("agent.errors.status")["queued"], 0);
}

TEST_F(Panics, TerminateIsReportedBeforeTheProcessEnds) {
  // This abort is the one the test asks for: under ThreadSanitizer (scripts/run-tsan.sh, which
  // has every process report a SIGABRT) this agent alone dies of it as a plain process does.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  start(kTestFailAgent, {{"TSAN_OPTIONS", std::string(tsan ? tsan : "") + " handle_abort=0"}});
  fire("", "terminate");
  auto status = agent_->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGABRT);
  auto events = wait_for_events("panic: std::terminate called at apps/agent/src/", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["context"], json({{"action", "panic"}}));
}

TEST_F(Panics, MainThreadFailureIsReportedAndExitsWith101) {
  start(kTestFailAgent);
  // The reply may be lost with the process; the exit status and the report are what count.
  call("agent.errors.test_fail", json{{"text", "main failed 9"}, {"in", "main"}});
  auto status = agent_->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  EXPECT_NE(agent_->stderr_text().find("agent panicked on the main thread: main failed 9"),
            std::string::npos);

  auto events = wait_for_events("panic: main failed 9 at apps/agent/src/main/", 1);
  ASSERT_EQ(events.size(), 1u) << agent_->stderr_text();
  EXPECT_EQ(outbox_events().size(), 1u);
  EXPECT_EQ(events[0]["kind"], "agent_error");
  EXPECT_EQ(events[0]["context"], json({{"action", "panic"}}));
  EXPECT_EQ(events[0]["suppressed"], 0);
  const std::string log = events[0]["logs"]["agent"].get<std::string>();
  EXPECT_NE(log.find("<EMAIL>"), std::string::npos);
  EXPECT_EQ(log.find("bob@example.com"), std::string::npos);
}

}  // namespace
}  // namespace client_errors_test::client_errors_panic_test
