// Error reports and feedback of a signed-in user: sign-in through the fake identity provider,
// then the reports and the feedback reach the fake NimbusWay with the user's bearer token.
#include "client_errors_testing.hpp"

namespace client_errors_test::client_errors_signed_in_test {
namespace {

// Adds nothing to the shared fixture but a suite name. Each test calls start() before sign_in(),
// because sign_in() talks over the session that start() opens.
class SignedIn : public ClientErrorsFixture {};

TEST_F(SignedIn, ReportsGoWithTheBearerAndARefusedTokenFallsBackToAnonymous) {
  // Written before the agent starts, so the event is already waiting when the first upload pass
  // comes.
  write_outbox("0190a000-0000-7000-8000-000000000002.json",
               R"({"event_id":"0190a000-0000-7000-8000-000000000002",)"
               R"("occurred_at":"2026-01-01T00:00:00.000Z","app":"revazi","kind":"agent_error",)"
               R"("message":"panic: y","platform":{"os":"linux","arch":"x86_64"},)"
               R"("install_id":"i","session_id":"s"})");
  // The 401 here and the 202 on the anonymous path force the fallback: the same event has to be
  // offered twice, and only the second offer is accepted.
  cloud_.route("/v1/client-errors", support::FakeNimbusWay::json_reply(401, "{}"));
  cloud_.route("/v1/client-errors/anon", support::FakeNimbusWay::json_reply(202, "{}"));
  start(kAgent);
  // Sign-in has to finish before the first pass, about 15 s after the start. A later one would let
  // the event go out anonymously, and the wait below would find no signed-in request.
  ASSERT_TRUE(sign_in());

  auto signed_in = wait_for_requests("/v1/client-errors");
  ASSERT_FALSE(signed_in.empty());
  const std::string bearer = signed_in[0].header("authorization").value_or("");
  // Fatal, because substr(7) cuts off the seven characters of "Bearer " and would throw on a
  // shorter value, such as the empty string that stands for a missing header.
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  EXPECT_TRUE(idp_.token_valid(bearer.substr(7)));
  EXPECT_EQ(signed_in[0].header("x-app-source").value_or(""), "VantrelRevazi");
  EXPECT_EQ(json::parse(signed_in[0].body)["events"][0]["message"], "panic: y");

  // Five seconds are enough here: the pass is already running, and the anonymous attempt follows
  // the refusal.
  auto anonymous = wait_for_requests("/v1/client-errors/anon", 5s);
  ASSERT_FALSE(anonymous.empty());
  EXPECT_FALSE(anonymous[0].header("authorization"));
  EXPECT_EQ(json::parse(anonymous[0].body)["events"][0]["message"], "panic: y");
  // The fake records the request before the agent has dealt with the reply, so the event's file
  // may outlive the request for a moment.
  support::wait_in_folder(outbox(), 60s, [&] { return outbox_events().empty(); });
  EXPECT_TRUE(outbox_events().empty());
  EXPECT_EQ(agent_->stderr_text().find(bearer.substr(7)), std::string::npos);
}

TEST_F(SignedIn, FeedbackCarriesTheReportInItsOrderWithScrubbedLogs) {
  start(kAgent);
  // The same method refused before sign-in shows that the later success depends on the user being
  // signed in.
  EXPECT_EQ(error("agent.feedback.submit", json{{"comment", "hi"}}),
            "-33002 not signed in: not signed in");
  ASSERT_TRUE(sign_in());

  json reply = result("agent.feedback.submit",
                      json{{"comment", "Слои сдвигаются"},
                           {"screenshot_png_base64", "iVBORw0KGgo="},
                           {"app_version", "2.1.0"},
                           {"platform", "linux-x64"},
                           {"printer", "P1"},
                           {"profile", "PLA 0.2"},
                           {"host_log", "ui started for alice@example.org"},
                           {"meta", {{"agent_build", "forged"}, {"view", "prepare"}}}});
  EXPECT_EQ(reply, json({{"id", 1}, {"status", "received"}}));

  auto sent = cloud_.requests_to("/v1/feedback");
  ASSERT_EQ(sent.size(), 1u);
  const std::string bearer = sent[0].header("authorization").value_or("");
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  EXPECT_TRUE(idp_.token_valid(bearer.substr(7)));
  const std::string& body = sent[0].body;
  // The order is checked on the raw text, since json::parse sorts an object's keys. Quotes inside
  // a string value are escaped, so a log holding \"os\": cannot be taken for the key itself. The
  // body opens with a brace, which puts even the first key beyond 0.
  std::size_t last = 0;
  for (const char* key : {"comment", "screenshot_base64", "mime", "app_version", "os", "printer",
                          "profile", "agent_log", "host_log", "meta"}) {
    const std::size_t at = body.find("\"" + std::string(key) + "\":");
    ASSERT_NE(at, std::string::npos) << key << " in " << body;
    EXPECT_GT(at, last) << key << " out of order in " << body;
    last = at;
  }
  json report = json::parse(body);
  EXPECT_EQ(report["comment"], "Слои сдвигаются");
  EXPECT_EQ(report["mime"], "image/png");
  // The caller's "linux-x64" does not become `os`: the agent names the system itself and passes
  // the caller's value on as meta.platform.
  EXPECT_TRUE(report["os"].get<std::string>().starts_with("Linux ")) << report["os"];
  EXPECT_EQ(report["host_log"], "ui started for <EMAIL>");
  const std::string agent_log = report["agent_log"];
  EXPECT_FALSE(agent_log.empty());
  EXPECT_EQ(agent_log.find(token_), std::string::npos);
  EXPECT_EQ(agent_log.find(bearer.substr(7)), std::string::npos);
  // The agent's own build object replaces the caller's "forged" string, while a key the agent does
  // not set, `view`, comes through unchanged.
  EXPECT_TRUE(report["meta"]["agent_build"].is_object()) << report["meta"];
  EXPECT_EQ(report["meta"]["platform"], "linux-x64");
  EXPECT_EQ(report["meta"]["view"], "prepare");
  EXPECT_EQ(agent_->stderr_text().find(bearer.substr(7)), std::string::npos);
}

// The acknowledgement is read like every other cloud reply: strictly, with the body quoted.
TEST_F(SignedIn, FeedbackAcknowledgementsThatDoNotRead) {
  start(kAgent);
  ASSERT_TRUE(sign_in());
  // Each pair is a reply body and the end of the error it causes. Columns count from 1 and point
  // at the last character read: in the first body the second "id" fills columns 9 to 12, so the
  // duplicate is reported at 12.
  const std::pair<std::string, std::string> replies[] = {
      {R"({"id":1,"id":2,"status":"ok"})",
       "duplicate field `id` at line 1 column 12; body={\"id\":1,\"id\":2,\"status\":\"ok\"}"},
      {R"({"id":"7","status":"ok"})",
       "invalid type: string \"7\", expected i64 at line 1 column 9; "
       "body={\"id\":\"7\",\"status\":\"ok\"}"},
      {R"({"id":7})", "missing field `status` at line 1 column 8; body={\"id\":7}"},
  };
  for (const auto& [body, text] : replies) {
    // Status 200 each time, so the error can only come from reading the body.
    cloud_.route("/v1/feedback", support::FakeNimbusWay::json_reply(200, body));
    EXPECT_EQ(error("agent.feedback.submit", json{{"comment", "hi"}}),
              "-32603 internal: decode error: " + text)
        << body;
  }
}

}  // namespace
}  // namespace client_errors_test::client_errors_signed_in_test
