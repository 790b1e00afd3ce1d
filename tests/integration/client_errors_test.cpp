// Client error reports, feedback and telemetry status as the slicer interface sees them: the
// real agent binary with a fresh data folder and a fake NimbusWay service on 127.0.0.1.
#include "client_errors_testing.hpp"

namespace client_errors_test {
namespace {

class ClientErrors : public ClientErrorsFixture {
 protected:
  void start() { ClientErrorsFixture::start(kAgent); }
};

TEST_F(ClientErrors, FreshFolderStatusAndSettings) {
  start();
  EXPECT_EQ(result("agent.errors.status"),
            json({{"enabled", true}, {"notice_shown", false}, {"queued", 0}}));
  std::string install_id = read(data() / "install_id");
  ASSERT_EQ(install_id.size(), 36u);
  EXPECT_EQ(install_id[14], '4');

  EXPECT_EQ(result("agent.errors.set_enabled", json{{"enabled", false}}),
            json({{"enabled", false}}));
  json stored = json::parse(read(data() / "prefs.json"));
  EXPECT_EQ(stored["error_reporting_disabled"], true);
  EXPECT_EQ(stored["error_notice_shown"], false);
  EXPECT_EQ(result("agent.errors.set_enabled", json::array({true})), json({{"enabled", true}}));
  EXPECT_EQ(error("agent.errors.set_enabled", json::object()),
            "-32602 invalid params: missing field `enabled`");
  EXPECT_EQ(error("agent.errors.bogus"), "-32601 not implemented: agent.errors.bogus");
  // The shipped agent has no failure trigger: the test method is unknown, and the agent stays up.
  EXPECT_EQ(error("agent.errors.test_fail", json{{"text", "x"}, {"in", "main"}}),
            "-32601 not implemented: agent.errors.test_fail");

  EXPECT_EQ(error("agent.lumen.telemetry.opt_in", json{{"level", "Frames"}}),
            "-32602 invalid params: unknown opt-in level: Frames "
            "(expected off/anonymous/frames/geometry)");
  EXPECT_EQ(result("agent.lumen.telemetry.opt_in", json{{"level", "frames"}}),
            json({{"opt_in_level", "frames"}}));
  json pending = result("agent.lumen.telemetry.upload_pending");
  EXPECT_EQ(pending["uploaded"], 0);
  EXPECT_EQ(pending["upload_endpoint_configured"], false);
  EXPECT_TRUE(pending.contains("outbox"));

  EXPECT_EQ(error("agent.feedback.submit", json{{"comment", "  "}}),
            "-32602 invalid params: comment is required");
  EXPECT_EQ(error("agent.feedback.submit", json{{"comment", "hi"}}),
            "-33002 not signed in: not signed in");
  // The log ring feeds reports and feedback; the session token must never reach it.
  EXPECT_EQ(agent_->stderr_text().find(token_), std::string::npos);
}

// The log ring feeds error reports and feedback, and scrubbing knows no secrets: no secret may
// reach a log line in the first place.
TEST_F(ClientErrors, SecretsNeverReachTheLog) {
  start();
  const std::string key = "k-6d1f0c9a4e-printer-key";
  // A loopback port nobody listens on: the attempts fail and are logged.
  const std::string address = "http://127.0.0.1:9";
  result("agent.printer.probe", json{{"address", address}, {"api_key", key}});
  const std::string id = result(
      "agent.printer.add", json{{"name", "B"}, {"address", address}, {"kind", "klipper"}})["id"];
  result("agent.printer.connect", json{{"printer_id", id}, {"api_key", key}});
  // The first attempt has failed and been logged.
  ASSERT_TRUE(agent_->wait_for_log("moonraker reconnecting")) << agent_->stderr_text();
  result("agent.printer.disconnect", json{{"printer_id", id}});
  const std::string log = agent_->stderr_text();
  EXPECT_NE(log.find(id), std::string::npos);  // the attempts were logged
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(log.find(token_), std::string::npos);
}

TEST_F(ClientErrors, TwoAgentsAgreeOnTheInstallId) {
  fs::create_directories(data());
  support::TempDir other_home;
  auto env = std::map<std::string, std::string>{{"XDG_DATA_HOME", dir_.path().string()},
                                                {"VANTREL_AGENT_LOG", ""},
                                                {"NIMBUSWAY_BASE_URL", cloud_.base_url()}};
  // Both start at once on one folder; the second one's listener may lose, the id may not.
  support::AgentProcess a(kAgent, {"run"}, env);
  support::AgentProcess b(kAgent, {"run"}, env);
  a.wait_for_log("agent ready", 20s);
  b.wait_for_log("agent ready", 5s);
  std::string id = read(data() / "install_id");
  EXPECT_EQ(id.size(), 36u);
  for (const auto& e : fs::directory_iterator(data())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("install_id.")) << e.path();
  }
}

TEST_F(ClientErrors, HandWrittenEventsAreUploadedAnonymouslyAndCorruptOnesDropped) {
  const std::string required =
      R"({"event_id":"0190a000-0000-7000-8000-000000000001","occurred_at":"2026-01-01T00:00:00.000Z",)"
      R"("app":"revazi","kind":"agent_error","message":"panic: x",)"
      R"("platform":{"os":"linux","arch":"x86_64"},"install_id":"i","session_id":"s"})";
  write_outbox("0190a000-0000-7000-8000-000000000001.json", required);
  write_outbox("0190a000-0000-7000-8000-000000000000.json", R"({"kind":"a","kind":"b"})");
  start();
  EXPECT_EQ(result("agent.errors.status")["queued"], 1);
  // The log line may reach us a moment after the reply that followed it.
  EXPECT_TRUE(agent_->wait_for_log("error outbox: corrupt entry dropped", 10s));

  bool sent = false;
  for (int i = 0; i < 450 && !sent; ++i) {  // the first pass comes after 15 s
    sent = !cloud_.requests_to("/v1/client-errors/anon").empty();
    if (!sent) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(sent);
  auto req = cloud_.requests_to("/v1/client-errors/anon").front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("x-app-source").value_or(""), "VantrelRevazi");
  EXPECT_FALSE(req.header("authorization"));
  json body = json::parse(req.body);
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_FALSE(body["events"][0].contains("attach_agent_log"));
  EXPECT_FALSE(body["events"][0].contains("logs"));
  // The wire form is written with its keys in ascending byte order.
  std::vector<std::string> keys;
  const auto wire = nlohmann::ordered_json::parse(req.body);
  for (auto& [key, value] : wire["events"][0].items()) {
    keys.push_back(key);
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << req.body;
  for (int i = 0; i < 200 && result("agent.errors.status")["queued"] != 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(result("agent.errors.status")["queued"], 0);
}

}  // namespace
}  // namespace client_errors_test
