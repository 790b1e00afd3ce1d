// The identity, AI, print-records, list_cloud and openUrl arms without a cloud: parameter checks
// and the signed-out answers, which must never reach the network.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "dispatch/arms_testing.hpp"
#include "dispatch/cloud/external_url.hpp"
#include "identity/service.hpp"
#include "nimbusway/client.hpp"

namespace dispatch::cloud {
namespace {

using testing::outcome;

// Fixture for calls that must be answered locally. Tests use the harness's own services unless
// they call `sign_out_services`, and nothing in this class runs `io_`.
class CloudArmsTest : public testing::ArmsTest {
 protected:
  // Installs real identity and client objects without storing a session, so calls get as far as
  // the sign-in check with a client present. The addresses are placeholders that no call should
  // reach.
  void sign_out_services() {
    identity::IdentityConfig config{"https://auth.vantrel.example/app/", "client",
                                    identity::IdentityConfig::default_scopes()};
    state_->identity = std::make_shared<identity::IdentityService>(config, state_->keystore, io_);
    state_->nimbusway = std::make_shared<nimbusway::NimbusWayClient>("https://hub.vantrel.example/",
                                                                     state_->identity, io_);
  }
  // The services hold timers of io_, which goes before the state they live in.
  void TearDown() override {
    // The client goes first, as it was built with the identity service. Both must go here: `io_`
    // is a member of this class and is destroyed before the base class's `state_`.
    state_->nimbusway.reset();
    state_->identity.reset();
  }
  boost::asio::io_context io_;
};

// The agent's own services, as it starts with nobody signed in.
TEST_F(CloudArmsTest, AtStartNobodyIsSignedIn) {
  EXPECT_EQ(ok("agent.identity.status").dump(), R"({"signedIn":false})");
  // Signing out or cancelling with nothing in progress is an ordinary answer, not an error.
  EXPECT_EQ(ok("agent.identity.signOut").dump(), R"({"signedIn":false})");
  EXPECT_EQ(ok("agent.identity.cancelSignIn").dump(), R"({"cancelled":false})");
  // The same sign-in text comes back under two codes: -32603 from the quota method and -33002 from
  // the printer list below. A caller that looks only for -33002 will not recognise the first.
  EXPECT_EQ(outcome(call("agent.ai.quota")),
            "-32603 internal: not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(outcome(call("agent.printer.list_cloud")),
            "-33002 not signed in: not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(outcome(call("agent.print_records.get", {{"id", "r-1"}})),
            "-33002 not signed in: Войдите в аккаунт компании");
  // An empty hash list is answered with an empty result before the sign-in check. One valid hash
  // is enough to get the signed-out error, as the next test shows.
  EXPECT_EQ(ok("agent.print_records.list", {{"gcode_sha256", nlohmann::json::array()}}).dump(),
            R"({"records":[],"truncated":false})");
  // The empty requirement list is reported although nobody is signed in, so this check comes
  // before the one for a session.
  EXPECT_EQ(outcome(call("agent.ai.verifyPart",
                         {{"requirements", nlohmann::json::array()}, {"screenshot", nullptr}})),
            "-32602 invalid params: пустой список требований");
}

TEST_F(CloudArmsTest, SignedOutCallsSendNothing) {
  sign_out_services();
  // 64 hex digits form a well-shaped digest, so the refusal comes from the missing session and not
  // from the parameter check.
  const std::string hash(64, 'a');
  struct Case {
    const char* method;
    nlohmann::json params;
    const char* expected;
  } cases[] = {
      {"agent.ai.quota", nullptr,
       "-32603 internal: not signed in (call agent.identity.signIn first)"},
      {"agent.printer.list_cloud", nullptr,
       "-33002 not signed in: not signed in (call agent.identity.signIn first)"},
      {"agent.print_records.get",
       {{"id", "r-1"}},
       "-33002 not signed in: Войдите в аккаунт компании"},
      {"agent.print_analyses.get",
       {{"id", "a-1"}},
       "-33002 not signed in: Войдите в аккаунт компании"},
      {"agent.print_records.list",
       {{"gcode_sha256", {hash}}},
       "-33002 not signed in: Войдите в аккаунт компании"},
      {"agent.ai.geometrySuggest",
       {{"prompt", "bracket"}},
       "-32603 internal: not signed in (call agent.identity.signIn first)"},
      {"agent.ai.health", nullptr,
       "-32603 internal: not signed in (call agent.identity.signIn first)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(c.method, c.params)), c.expected) << c.method;
  // The refused calls leave the sign-in state as it was.
  EXPECT_EQ(ok("agent.identity.status").dump(), R"({"signedIn":false})");
}

// Bad parameters are named as such even though nobody is signed in. The cases sit at the edges:
// 121 hashes against a limit of 120, a digest of 63 digits, one with the letter g, and ids that
// are empty, 65 characters long or contain an underscore.
TEST_F(CloudArmsTest, ParameterChecks) {
  std::vector<nlohmann::json> many;
  for (int i = 0; i < 121; ++i) {
    char buf[65];
    // Pads the counter with zeros to 64 hex digits, which gives 121 different, well-formed
    // digests; for example, 10 becomes 63 zeros and an `a`. The buffer has one more byte for the
    // terminating zero.
    std::snprintf(buf, sizeof buf, "%064x", i);
    many.emplace_back(buf);
  }
  // Upper-case digits are valid hex too, so this digest passes the shape check in the last call of
  // the test.
  const std::string upper(64, 'A');
  struct Case {
    const char* method;
    nlohmann::json params;
    const char* expected;
  } cases[] = {
      {"agent.print_records.list",
       {{"gcode_sha256", many}},
       "-32602 invalid params: at most 120 hashes per call"},
      {"agent.print_records.list",
       {{"gcode_sha256", std::string(64, 'a')}},
       "-32602 invalid params: gcode_sha256 must be a list of SHA-256 hex digests"},
      {"agent.print_records.list",
       {{"gcode_sha256", {std::string(63, 'a')}}},
       "-32602 invalid params: gcode_sha256 must be a list of SHA-256 hex digests"},
      {"agent.print_records.list",
       {{"gcode_sha256", {std::string(63, 'a') + "g"}}},
       "-32602 invalid params: gcode_sha256 must be a list of SHA-256 hex digests"},
      {"agent.print_records.get",
       {{"id", std::string(65, 'a')}},
       "-32602 invalid params: id must be a print record id"},
      {"agent.print_records.get",
       {{"id", "a_b"}},
       "-32602 invalid params: id must be a print record id"},
      {"agent.print_analyses.get",
       {{"id", ""}},
       "-32602 invalid params: id must be a print record id"},
      {"agent.print_records.delete",
       {{"id", "x"}},
       "-32601 not implemented: agent.print_records.delete"},
      {"agent.ai.geometrySuggest", {{"prompt", "   "}}, "-32602 invalid params: пустой запрос"},
      {"agent.ai.geometryChat",
       {{"messages", nlohmann::json::array()}},
       "-32602 invalid params: пустой разговор"},
      {"agent.system.openUrl",
       {{"url", "http://vantrel.example/"}},
       "-32602 invalid params: адрес не входит в список разрешённых"},
  };
  // The parameters are printed on failure because several cases share one method name.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(call(c.method, c.params)), c.expected) << c.params.dump();
  // Upper and lower case of one digest count once (120 distinct pass the check; no client here).
  EXPECT_EQ(
      outcome(call("agent.print_records.list", {{"gcode_sha256", {upper, std::string(64, 'a')}}})),
      "-33002 not signed in: Войдите в аккаунт компании");
}

// An accepted link comes back in normalized form, and that returned text is what the expectations
// compare. Refused links yield no value, for which the tests substitute "refused".
TEST(ExternalUrl, AllowList) {
  using external_url::check_allowed;
  EXPECT_EQ(check_allowed("https://vantrel.example/docs?q=1#top").value_or("refused"),
            "https://vantrel.example/docs?q=1#top");
  // The host is lowered to small letters and port 443, the default for https, is dropped.
  EXPECT_EQ(check_allowed("https://VANTREL.example:443/a").value_or("refused"),
            "https://vantrel.example/a");
  // An empty path becomes a single slash.
  EXPECT_EQ(check_allowed("https://vantrel.example").value_or("refused"),
            "https://vantrel.example/");
  // Read as the browser that opens them reads them.
  struct Case {
    const char* link;
    const char* opened;
  };
  // Forms that a browser quietly repairs: an empty user part or port disappears, a backslash
  // counts as a slash, and `/a/../b` shrinks to `/b`. Outer blanks and the newline are trimmed,
  // while an inner space becomes `%20` and Cyrillic letters become percent-encoded UTF-8, so ф
  // turns into `%D1%84`.
  const Case read_as_a_browser[] = {
      {"https://@vantrel.example/", "https://vantrel.example/"},
      {"https://vantrel.example:/x", "https://vantrel.example/x"},
      {"https://vantrel.example\\x", "https://vantrel.example/x"},
      {"  https://vantrel.example/файл 1\n",
       "https://vantrel.example/%D1%84%D0%B0%D0%B9%D0%BB%201"},
      {"https://vantrel.example/a/../b", "https://vantrel.example/b"},
  };
  for (const auto& c : read_as_a_browser) {
    EXPECT_EQ(check_allowed(c.link).value_or("refused"), c.opened) << c.link;
  }
  // Each of these differs from the allowed host once it is parsed, or has a part that is not
  // accepted. In the first link the backslash ends the host, so the allowed name is only path
  // text; in the second it is the user part. `%2e` decodes to a trailing dot, which makes another
  // host name. A subdomain, another port, another scheme or any non-empty user part is refused as
  // well.
  for (const char* bad :
       {"https://evil.example\\@vantrel.example/", "https://vantrel.example@evil.example/",
        "https://vantrel.example%2e/", "https://user@vantrel.example:443/",
        "https://vantrel.example:x/", "http://vantrel.example/", "https://www.vantrel.example/",
        "https://vantrel.example:8443/", "https://user@vantrel.example/",
        "https://u:p@vantrel.example/", "file:///etc/passwd", "not a url",
        "https://vantrel.example./", "https://127.0.0.1/", "javascript:alert(1)"}) {
    EXPECT_FALSE(check_allowed(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace dispatch::cloud
