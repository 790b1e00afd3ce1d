// Sign-in and the NimbusWay client as the slicer interface sees them: the real agent binary with
// a fresh data folder, a fake identity provider and a fake NimbusWay service on 127.0.0.1, an
// xdg-open recorder first on the agent's PATH, and the test itself as the browser.

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <regex>

#include "cloud_testing.hpp"
#include "support/fake_moonraker.hpp"
#include "support/private_tmpfs.hpp"
#include "support/shipped_presets.hpp"

namespace cloud_test::identity_cloud_test {
namespace {

TEST_F(IdentityCloud, SignedOutNothingReachesTheCloud) {
  Session& s = session();
  EXPECT_EQ(s.result("agent.identity.status"), json::parse(R"({"signedIn":false})"));
  EXPECT_EQ(s.error("agent.ai.quota"),
            "-32603 internal: not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(s.error("agent.printer.list_cloud"),
            "-33002 not signed in: not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(s.error("agent.print_records.get", json{{"id", "r-1"}}),
            "-33002 not signed in: Войдите в аккаунт компании");
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_NE(agent_->stderr_text().find("identity: configured"), std::string::npos);
  EXPECT_NE(agent_->stderr_text().find("nimbusway: client configured"), std::string::npos);
}

TEST_F(IdentityCloud, SignInThroughTheBrowser) {
  Session& s = session();
  Session& other = another_session();
  auto first = s.result("agent.identity.signIn");
  EXPECT_EQ(first["pending"], true);
  EXPECT_EQ(first["joined"], false);
  const auto& si = first["signingIn"];
  EXPECT_EQ(si["expiresAtMs"].get<std::uint64_t>() - si["startedAtMs"].get<std::uint64_t>(),
            1800000u);
  EXPECT_FALSE(si.contains("authorizeUrl"));
  auto second = s.result("agent.identity.signIn");
  EXPECT_EQ(second["joined"], true);
  EXPECT_EQ(second["signingIn"], si);

  const std::string url = wait_for_url();
  auto calls = opened();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_NE(
      url.find(
          "?response_type=code&client_id=agent-test-client&redirect_uri=http%3A%2F%2F127.0.0.1%3A"),
      std::string::npos)
      << url;
  EXPECT_NE(url.find("%2Fcallback&scope=openid+email+profile+revazi%3Aai+revazi%3Acatalog+offline_"
                     "access&state="),
            std::string::npos)
      << url;
  EXPECT_NE(url.find("&code_challenge_method=S256"), std::string::npos);

  const std::string callback = idp_.authorize(url);
  // A forged callback to the same listener: refused, and the attempt waits on.
  const std::string listener = callback.substr(0, callback.find('?'));
  EXPECT_NE(browse(listener + "?code=forged&state=forged").body.find("Sign-in didn’t finish"),
            std::string::npos);
  const Page page = browse(callback, "ru-RU,ru;q=0.9");
  EXPECT_NE(page.body.find("Вы вошли в Vantrel Ruridu"), std::string::npos) << page.body;

  for (Session* each : {&s, &other}) {
    json event = each->next("agent.identity.event");
    EXPECT_EQ(event["kind"], "signed_in") << event;
    EXPECT_EQ(event["status"]["user"]["sub"], "user-1");
  }
  auto status = s.result("agent.identity.status");
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["user"]["email"], "user@vantrel.example");

  const std::string sealed = read(data() / "keystore" / "identity_active.bin");
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("eyJ"), std::string::npos);

  // The cloud sees a bearer the provider accepts, the app source and the user agent.
  cloud_.route("/v1/ai/quota", support::FakeNimbusWay::json_reply(200, R"({"left":5})"));
  EXPECT_EQ(s.result("agent.ai.quota"), json::parse(R"({"left":5})"));
  auto seen = cloud_.requests_to("/v1/ai/quota");
  ASSERT_EQ(seen.size(), 1u);
  const std::string bearer = seen[0].header("authorization").value_or("");
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  EXPECT_TRUE(idp_.token_valid(bearer.substr(7)));
  EXPECT_EQ(seen[0].header("x-app-source").value_or(""), "VantrelRevazi");
  // The agent's version, then its checkout, target, state and binary's digest, whole.
  EXPECT_TRUE(std::regex_match(
      seen[0].header("user-agent").value_or(""),
      std::regex(R"(VantrelRevaziAgent/0\.1\.38 \([^;()]+; [^;()]+; dirty=(true|false); )"
                 R"(sha256=([0-9a-f]{64}|unknown)\))")))
      << seen[0].header("user-agent").value_or("");

  // Nothing secret in the log.
  const std::string log = agent_->stderr_text();
  EXPECT_EQ(log.find(bearer.substr(7)), std::string::npos);
  const std::string code = callback.substr(callback.find("code=") + 5, 20);
  EXPECT_EQ(log.find(code), std::string::npos);
  const std::string state = url.substr(url.find("&state=") + 7, 43);
  EXPECT_EQ(log.find(state), std::string::npos);

  // Still signed in after a restart.
  start();
  EXPECT_EQ(session().result("agent.identity.status")["signedIn"], true);
}

TEST_F(IdentityCloud, AttemptsThatDoNotSucceed) {
  Session& s = session();
  // Cancelled.
  s.result("agent.identity.signIn");
  wait_for_url();
  EXPECT_EQ(s.result("agent.identity.cancelSignIn"), json::parse(R"({"cancelled":true})"));
  EXPECT_EQ(s.next("agent.identity.event")["kind"], "sign_in_cancelled");
  EXPECT_EQ(s.result("agent.identity.cancelSignIn"), json::parse(R"({"cancelled":false})"));

  // Declined at the provider.
  idp_.decline_next();
  s.result("agent.identity.signIn");
  const std::string declined = idp_.authorize(wait_for_url(2));
  EXPECT_NE(browse(declined).body.find("Sign-in cancelled"), std::string::npos);
  json event = s.next("agent.identity.event");
  EXPECT_EQ(event["kind"], "sign_in_failed");
  EXPECT_EQ(event["failure"]["code"], "denied");
  EXPECT_EQ(event["failure"]["detail"],
            "sign-in was declined in the browser: access_denied: The user declined");

  // An id_token without the nonce of this attempt.
  idp_.script_id_token_claims({{"nonce", std::nullopt}});
  s.result("agent.identity.signIn");
  EXPECT_NE(browse(idp_.authorize(wait_for_url(3))).body.find("Sign-in didn’t finish"),
            std::string::npos);
  event = s.next("agent.identity.event");
  EXPECT_EQ(event["failure"]["detail"], "authorization flow failed: id_token nonce mismatch");
  // Another audience.
  idp_.script_id_token_claims({{"aud", "someone-else"}});
  s.result("agent.identity.signIn");
  browse(idp_.authorize(wait_for_url(4)));
  event = s.next("agent.identity.event");
  EXPECT_EQ(event["failure"]["detail"], "authorization flow failed: id_token audience mismatch");
  // A token endpoint answering HTML.
  idp_.script_token_reply(200, "text/html", "<html>oops</html>");
  s.result("agent.identity.signIn");
  browse(idp_.authorize(wait_for_url(5)));
  event = s.next("agent.identity.event");
  EXPECT_EQ(event["failure"]["code"], "network");
  EXPECT_EQ(event["failure"]["detail"],
            "token exchange failed: decode token response: expected value at line 1 column 1");
  EXPECT_EQ(s.result("agent.identity.status")["signedIn"], false);
  EXPECT_FALSE(fs::exists(data() / "keystore" / "identity_active.bin"));
}

// A reply whose access token no request header could carry signs nobody in, and a refresh that
// brings one keeps the set it had: the cloud never sees a broken header.
TEST_F(IdentityCloud, TokensThatCannotBeSentAreRefused) {
  Session& s = session();
  const std::string refused =
      "token exchange failed: decode token response: access_token is not a token a request can "
      "carry";
  int attempt = 0;
  for (const std::string& token : {std::string(""), std::string("."), std::string("a\r\nb"),
                                   std::string("a\nb"), std::string("a\0b", 3)}) {
    idp_.script_token_reply(200, "application/json",
                            json{{"access_token", token}, {"token_type", "Bearer"}}.dump());
    s.result("agent.identity.signIn");
    browse(idp_.authorize(wait_for_url(++attempt)));
    json event = s.next("agent.identity.event");
    EXPECT_EQ(event["kind"], "sign_in_failed") << event;
    EXPECT_EQ(event["failure"]["detail"], refused) << event;
    EXPECT_EQ(s.result("agent.identity.status")["signedIn"], false);
  }
  EXPECT_FALSE(fs::exists(data() / "keystore" / "identity_active.bin"));

  idp_.set_access_lifetime(30);  // due at once: the next call refreshes
  sign_in();
  const std::string issued = idp_.last_access_token();
  idp_.script_token_reply(200, "application/json",
                          json{{"access_token", "."}, {"refresh_token", "r-2"}}.dump());
  cloud_.route("/v1/ai/quota", support::FakeNimbusWay::json_reply(200, R"({"left":1})"));
  EXPECT_EQ(s.error("agent.ai.quota"),
            "-32603 internal: identity error: token refresh failed: decode token response: "
            "access_token is not a "
            "token a request can carry");
  EXPECT_TRUE(cloud_.requests_to("/v1/ai/quota").empty());
  // The stored set is the one issued: the next refresh goes out with its refresh token.
  idp_.set_access_lifetime(3600);
  EXPECT_EQ(s.result("agent.ai.quota"), json::parse(R"({"left":1})"));
  auto seen = cloud_.requests_to("/v1/ai/quota");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(idp_.token_valid(seen[0].header("authorization").value_or("").substr(7)));
  EXPECT_NE(seen[0].header("authorization").value_or("").substr(7), issued);
}

// Grants the agent could not use refuse the sign-in at the exchange, each naming why: a refresh
// token that is empty as one that is missing (the first refresh would end the session), an access
// token longer than a common header limit (every cloud call would be refused).
TEST_F(IdentityCloud, GrantsTheAgentCouldNotUseAreRefused) {
  Session& s = session();
  const std::string no_refresh =
      "token exchange failed: issuer did not return refresh_token for offline_access; cannot keep "
      "the user signed in";
  struct Case {
    json reply;
    std::string detail;
  } cases[] = {
      {json{{"access_token", "a"}}, no_refresh},
      {json{{"access_token", "a"}, {"refresh_token", ""}}, no_refresh},
      {json{{"access_token", std::string(65536, 'a')}, {"refresh_token", "r"}},
       "token exchange failed: decode token response: access_token of 65536 bytes is longer than "
       "a request header of 8 KiB can carry"},
  };
  int attempt = 0;
  for (const Case& c : cases) {
    idp_.script_token_reply(200, "application/json", c.reply.dump());
    s.result("agent.identity.signIn");
    browse(idp_.authorize(wait_for_url(++attempt)));
    json event = s.next("agent.identity.event");
    EXPECT_EQ(event["kind"], "sign_in_failed") << event;
    EXPECT_EQ(event["failure"]["detail"], c.detail) << event;
    EXPECT_EQ(s.result("agent.identity.status")["signedIn"], false);
  }
  EXPECT_FALSE(fs::exists(data() / "keystore" / "identity_active.bin"));

  // A refresh that answers an empty refresh token rotates none: the next refresh presents the one
  // the set holds.
  idp_.set_access_lifetime(30);  // due at once: every call refreshes
  sign_in();
  cloud_.route("/v1/ai/quota", support::FakeNimbusWay::json_reply(200, R"({"left":1})"));
  idp_.script_token_reply(
      200, "application/json",
      json{{"access_token", "a-2"}, {"refresh_token", ""}, {"expires_in", 30}}.dump());
  EXPECT_EQ(s.result("agent.ai.quota"), json::parse(R"({"left":1})"));
  EXPECT_EQ(cloud_.requests_to("/v1/ai/quota").back().header("authorization").value_or(""),
            "Bearer a-2");
  EXPECT_EQ(s.result("agent.ai.quota"), json::parse(R"({"left":1})"));
  EXPECT_EQ(idp_.refresh_grants(), 1);
  EXPECT_EQ(s.result("agent.identity.status")["signedIn"], true);
}

// The keystore on a full volume (a small tmpfs in this test's own mount namespace). The provider
// retires each refresh token it takes, so a refreshed set the agent cannot store must still be
// the one it uses, and stored once there is room: the session outlives the full disk and a
// restart after it. The sign-in's own storage failure says why.
TEST_F(IdentityCloud, ARefreshOnAFullDiskKeepsTheSession) {
  const fs::path keys = data() / "keystore";
  support::PrivateTmpfs volume(keys, "size=64k,mode=0700");
  if (!volume.refused().empty()) GTEST_SKIP() << volume.refused();
  start();
  Session* s = &session();
  cloud_.route("/v1/ai/quota", support::FakeNimbusWay::json_reply(200, R"({"left":1})"));

  ASSERT_TRUE(support::fill_volume(keys / "filler"));
  s->result("agent.identity.signIn");
  browse(idp_.authorize(wait_for_url(1)));
  json event = s->next("agent.identity.event");
  EXPECT_EQ(event["kind"], "sign_in_failed") << event;
  EXPECT_EQ(event["failure"]["code"], "storage") << event;
  const std::regex refused("token storage error: writing " + (keys / "identity_active").string() +
                           R"(\.[^/]+\.tmp: No space left on device)");
  EXPECT_TRUE(std::regex_match(event["failure"]["detail"].get<std::string>(), refused)) << event;
  const auto failed = agent_->wait_for_log("identity: sign-in failed");
  ASSERT_TRUE(failed) << agent_->stderr_text();
  EXPECT_EQ(failed->at("fields").at("error"), event["failure"]["detail"]);
  fs::remove(keys / "filler");

  idp_.set_access_lifetime(30);  // due at once: every call refreshes
  sign_in();
  const std::string stored = read(keys / "identity_active.bin");
  ASSERT_TRUE(support::fill_volume(keys / "filler"));
  for (int refresh = 1; refresh <= 2; ++refresh) {
    EXPECT_EQ(s->result("agent.ai.quota"), json::parse(R"({"left":1})")) << refresh;
    EXPECT_EQ(idp_.refresh_grants(), refresh);
    const auto seen = cloud_.requests_to("/v1/ai/quota");
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(refresh));
    EXPECT_EQ(seen.back().header("authorization").value_or(""),
              "Bearer " + idp_.last_access_token());
  }
  const auto kept = agent_->wait_for_log(
      "identity: refreshed tokens could not be stored; keeping them in memory and storing them "
      "at the next use");
  ASSERT_TRUE(kept) << agent_->stderr_text();
  const std::string why = kept->at("fields").at("error");
  EXPECT_TRUE(std::regex_match(why, refused)) << why;
  EXPECT_EQ(read(keys / "identity_active.bin"), stored);

  fs::remove(keys / "filler");
  EXPECT_EQ(s->result("agent.ai.quota"), json::parse(R"({"left":1})"));
  EXPECT_TRUE(agent_->wait_for_log("identity: stored the refreshed tokens held in memory"));
  EXPECT_NE(read(keys / "identity_active.bin"), stored);
  EXPECT_EQ(idp_.refresh_grants(), 3);

  // What was stored holds the refresh token the provider still takes.
  start();
  s = &session();
  EXPECT_EQ(s->result("agent.ai.quota"), json::parse(R"({"left":1})"));
  EXPECT_EQ(idp_.refresh_grants(), 4);
  EXPECT_EQ(s->result("agent.identity.status")["signedIn"], true);

  // A set still held in memory at a stop is stored then, when there is room.
  ASSERT_TRUE(support::fill_volume(keys / "filler"));
  EXPECT_EQ(s->result("agent.ai.quota"), json::parse(R"({"left":1})"));
  EXPECT_EQ(idp_.refresh_grants(), 5);
  const std::string before_stop = read(keys / "identity_active.bin");
  fs::remove(keys / "filler");
  agent_->signal(SIGTERM);
  ASSERT_EQ(agent_->wait_exit(), 0) << agent_->stderr_text();
  EXPECT_NE(read(keys / "identity_active.bin"), before_stop) << agent_->stderr_text();
  start();
  s = &session();
  EXPECT_EQ(s->result("agent.ai.quota"), json::parse(R"({"left":1})"));
  EXPECT_EQ(idp_.refresh_grants(), 6);
  EXPECT_EQ(s->result("agent.identity.status")["signedIn"], true);
}

// A sign-out while the refreshed set is held in memory ends the session there too: nothing brings
// it back once the disk has room.
TEST_F(IdentityCloud, ASignOutDropsTheTokensHeldInMemory) {
  const fs::path keys = data() / "keystore";
  support::PrivateTmpfs volume(keys, "size=64k,mode=0700");
  if (!volume.refused().empty()) GTEST_SKIP() << volume.refused();
  start();
  Session& s = session();
  cloud_.route("/v1/ai/quota", support::FakeNimbusWay::json_reply(200, R"({"left":1})"));
  idp_.set_access_lifetime(30);
  sign_in();
  ASSERT_TRUE(support::fill_volume(keys / "filler"));
  EXPECT_EQ(s.result("agent.ai.quota"), json::parse(R"({"left":1})"));
  EXPECT_EQ(s.result("agent.identity.signOut"), json::parse(R"({"signedIn":false})"));
  fs::remove(keys / "filler");
  const std::string not_signed_in =
      "-32603 internal: not signed in (call agent.identity.signIn first)";
  EXPECT_EQ(s.error("agent.ai.quota"), not_signed_in);
  EXPECT_EQ(s.result("agent.identity.status")["signedIn"], false);
  EXPECT_FALSE(fs::exists(keys / "identity_active.bin"));
  EXPECT_EQ(idp_.refresh_grants(), 1);
}

TEST_F(IdentityCloud, NoBrowserOffersTheLink) {
  browser(false);
  Session& s = session();
  s.result("agent.identity.signIn");
  json waiting = s.next("agent.identity.event");
  ASSERT_EQ(waiting["kind"], "sign_in_waiting") << waiting;
  const std::string url = waiting["status"]["signingIn"]["authorizeUrl"];
  EXPECT_EQ(s.result("agent.identity.status")["signingIn"]["authorizeUrl"], url);
  EXPECT_TRUE(agent_->wait_for_log("identity: could not open the browser; offering the link", 5s));
  browse(idp_.authorize(url));
  EXPECT_EQ(s.next("agent.identity.event")["kind"], "signed_in");
}

TEST_F(IdentityCloud, RefreshRotationAndForgottenGrant) {
  idp_.set_access_lifetime(30);  // due at once: 60 s or less left
  sign_in();
  cloud_.route("/v1/ai/quota", support::FakeNimbusWay::json_reply(200, R"({"left":1})"));
  // One refresh; the provider rotates the refresh token and the new set is due again.
  EXPECT_TRUE(session().call("agent.ai.quota").contains("result"));
  EXPECT_EQ(idp_.refresh_grants(), 1);

  // Five calls at once on a due set: one refresh grant, with the rotated refresh token.
  idp_.set_access_lifetime(3600);
  for (const auto& reply : call_at_once(5, "agent.ai.quota")) EXPECT_TRUE(reply.contains("result"));
  EXPECT_EQ(idp_.refresh_grants(), 2);
  auto quota_calls = cloud_.requests_to("/v1/ai/quota");
  for (auto& r : quota_calls)
    EXPECT_TRUE(idp_.token_valid(r.header("authorization").value_or("").substr(7)));

  // A due set whose grant the provider forgot: signed out, the stored set gone.
  idp_.set_access_lifetime(30);
  sign_in();
  idp_.forget_grants();
  EXPECT_EQ(session().error("agent.ai.quota"),
            "-32603 internal: not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(session().next("agent.identity.event")["kind"], "signed_out");
  EXPECT_FALSE(fs::exists(data() / "keystore" / "identity_active.bin"));
}

TEST_F(IdentityCloud, QuotaAndPrintRecords) {
  sign_in();
  Session& s = session();
  cloud_.route("/v1/ai/quota",
               [](const support::TestHttpRequest&, support::TestHttpResponder& r) { r.hang(); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.error("agent.ai.quota"), "-32603 internal: AI limit read timed out");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 5500ms);  // the 6 s budget, not a shorter one
  EXPECT_TRUE(agent_->wait_for_log("ai quota: cloud timed out", 5s));

  // 120 digests: three requests, the first alone; a record id met twice is kept once.
  std::vector<std::string> digests;
  for (int i = 0; i < 120; ++i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", i);
    digests.emplace_back(buf);
  }
  std::atomic<int> in_flight{0}, max_in_flight{0};
  cloud_.route("/api/v1/print-records", [&](const support::TestHttpRequest& req,
                                            support::TestHttpResponder& r) {
    const int now = ++in_flight;
    max_in_flight = std::max(max_in_flight.load(), now);
    r.pause(100ms);
    --in_flight;
    const bool first = req.param("gcode_sha256").value_or("").starts_with(digests[0]);
    r.reply(200, first ? R"({"records":[{"id":"a"},{"id":"b"},{"x":1}]})"
                       : R"({"records":[{"id":"a","late":true},{"id":"c"}],"truncated":true})");
  });
  auto list = s.result("agent.print_records.list", json{{"gcode_sha256", digests}});
  EXPECT_EQ(list,
            json::parse(R"({"records":[{"id":"a"},{"id":"b"},{"id":"c"}],"truncated":true})"));
  auto sent = cloud_.requests_to("/api/v1/print-records");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].param("gcode_sha256")->size(), 40u * 65 - 1);
  EXPECT_NE(sent[0].query.find("%2C"), std::string::npos);
  EXPECT_EQ(max_in_flight.load(), 2);

  digests.push_back(std::string(64, 'f'));
  EXPECT_EQ(s.error("agent.print_records.list", json{{"gcode_sha256", digests}}),
            "-32602 invalid params: at most 120 hashes per call");
  cloud_.route("/api/v1/print-records", support::FakeNimbusWay::json_reply(404, "{}"));
  EXPECT_EQ(s.error("agent.print_records.list", json{{"gcode_sha256", {digests[0]}}}),
            "-32072 Облако пока не хранит записи печати");
  EXPECT_EQ(s.error("agent.print_records.get", json{{"id", "r-1"}}),
            "-33001 not found: Запись печати не найдена");
  cloud_.route("/api/v1/print-records", support::FakeNimbusWay::json_reply(200, "{}", 7s));
  EXPECT_EQ(s.error("agent.print_records.get", json{{"id", "r-1"}}),
            "-32603 internal: Не удалось получить записи печати из облака. Повторите запрос");
}

// The maker's own printer, connected by a signed-in user: the agent stays up, and the nozzles the
// printer reports are checked against the active extruders with the user's token.
TEST_F(IdentityCloud, ConnectingTheMakersPrinterChecksItsNozzles) {
  ASSERT_EQ(support::shipped::activate(data() / "agent.db", true), "");
  start();
  sign_in();
  Session& s = session();
  support::FakeMoonraker printer;
  printer.subscribe_status(json::parse(R"({"print_stats":{"state":"standby"}})"));
  printer.route("GET", "/quillfen/toolheads",
                support::FakeRoute{200, R"({"tools":[{"key":"t0","section":"extruder",)"
                                        R"("diameter_mm":0.4,"material":"hardened"}]})"});
  const std::string id =
      s.result("agent.printer.add",
               json{{"name", "RX"}, {"address", printer.address()}, {"kind", "vantrel"}})["id"];
  EXPECT_EQ(s.result("agent.printer.connect", json{{"printer_id", id}})["printer_id"], id);

  EXPECT_EQ(s.next("agent.preset.event"),
            json({{"type", "NozzleSynced"},
                  {"printer_id", id},
                  {"outcomes",
                   {{{"tool", "t0"},
                     {"slot_idx", 0},
                     {"diameter_mm", 0.4},
                     {"nozzle_type", "hardened"},
                     {"result", "kept"},
                     {"extruder_preset_id", support::shipped::kExtruderRx517},
                     {"extruder_display_name", "RX517 0.4 hardened nozzle"}}}}}));
  std::vector<support::FakeHttpRequest> reads;
  for (auto& r : printer.http_requests()) {
    if (r.target == "/quillfen/toolheads") reads.push_back(std::move(r));
  }
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].headers["authorization"], "Bearer " + idp_.last_access_token());
  // Still serving, with the printer connected.
  EXPECT_EQ(s.result("agent.printer.list")["printers"][0]["connected"], true);
}

// The end of the user's session, asked for or not, ends the printer sessions opened with the
// user's bearer: nothing is printed, paused or cancelled through them for a user who has gone. A
// LAN printer's session sends no bearer and stays.
TEST_F(IdentityCloud, TheEndOfTheSessionEndsThePrinterSessionsOfTheBearer) {
  Session& s = session();
  cloud_.route("/v1/ai/quota", support::FakeNimbusWay::json_reply(200, R"({"left":1})"));
  const struct {
    const char* how;
    std::int64_t access_lifetime;
    std::function<void()> end;
  } ends[] = {
      {"a sign-out", 3600,
       [&] {
         EXPECT_EQ(s.result("agent.identity.signOut"), json::parse(R"({"signedIn":false})"));
       }},
      {"a refresh the provider refuses", 30,  // due at once: every use refreshes
       [&] {
         idp_.forget_grants();
         EXPECT_EQ(s.error("agent.ai.quota"),
                   "-32603 internal: not signed in (call agent.identity.signIn first)");
       }},
  };
  int round = 0;
  for (const auto& end : ends) {
    SCOPED_TRACE(end.how);
    ++round;
    idp_.set_access_lifetime(end.access_lifetime);
    sign_in();
    support::FakeMoonraker makers, lan;
    const std::string vpn_id =
        s.result("agent.printer.add", json{{"name", "RX " + std::to_string(round)},
                                           {"address", makers.address()},
                                           {"kind", "vantrel"}})["id"];
    const std::string lan_id =
        s.result("agent.printer.add",
                 json{{"name", "LAN " + std::to_string(round)}, {"address", lan.address()}})["id"];
    s.result("agent.printer.connect", json{{"printer_id", vpn_id}});
    s.result("agent.printer.connect", json{{"printer_id", lan_id}});
    ASSERT_TRUE(makers.wait_until([](const auto& f) { return f.open_sockets() == 1; }));
    ASSERT_TRUE(lan.wait_until([](const auto& f) { return f.open_sockets() == 1; }));
    const std::string bearer = makers.upgrades().at(0).at("authorization");
    ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
    EXPECT_TRUE(idp_.token_valid(bearer.substr(7)));

    end.end();
    EXPECT_EQ(s.next("agent.identity.event")["kind"], "signed_out");
    EXPECT_TRUE(makers.wait_until([](const auto& f) { return f.open_sockets() == 0; }));
    std::map<std::string, bool> connected;
    const json listed = s.result("agent.printer.list");
    for (const json& p : listed["printers"]) {
      if (p["id"] == vpn_id || p["id"] == lan_id) connected[p["id"]] = p["connected"];
    }
    EXPECT_EQ(connected, (std::map<std::string, bool>{{vpn_id, false}, {lan_id, true}}));
    EXPECT_EQ(lan.open_sockets(), 1);
    s.result("agent.printer.disconnect", json{{"printer_id", lan_id}});
  }
}

// The third chunk's refusal is the answer even while the second chunk is still unanswered.
TEST_F(IdentityCloud, PrintRecordsAnswerTheFirstFailingChunk) {
  sign_in();
  Session& s = session();
  std::vector<std::string> digests;
  for (int i = 0; i < 120; ++i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", i);
    digests.emplace_back(buf);
  }
  // The third chunk is refused only once the second one has arrived, so that the refusal always
  // comes while the second is still unanswered. The fake's threads may still be in the handler
  // when the test ends: what they touch is theirs, not this frame's.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool second_arrived = false;
  };
  auto gate = std::make_shared<Gate>();
  cloud_.route("/api/v1/print-records", [gate, first = digests[0], second = digests[40]](
                                            const support::TestHttpRequest& req,
                                            support::TestHttpResponder& r) {
    const std::string asked = req.param("gcode_sha256").value_or("");
    if (asked.starts_with(first)) return r.reply(200, R"({"records":[]})");
    if (asked.starts_with(second)) {
      {
        std::lock_guard lock(gate->m);
        gate->second_arrived = true;
      }
      gate->cv.notify_all();
      return r.hang();
    }
    std::unique_lock lock(gate->m);
    gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->second_arrived; });
    r.reply(403, "{}");
  });
  EXPECT_EQ(s.error("agent.print_records.list", json{{"gcode_sha256", digests}}),
            "-32071 Облако отказало в доступе к записям печати");
  EXPECT_EQ(cloud_.requests_to("/api/v1/print-records").size(), 3u);
}

// A request that could not be sent names itself; a reply cut inside its body says so.
TEST_F(IdentityCloud, CutTransfersOfPlainCalls) {
  sign_in();
  Session& s = session();
  cloud_.route("/v1/ai/verify-part",
               [](const support::TestHttpRequest&, support::TestHttpResponder& r) { r.abort(); });
  EXPECT_EQ(
      s.error("agent.ai.verifyPart", json{{"requirements", {"M3 hole"}}, {"screenshot", nullptr}}),
      "-32603 internal: HTTP error: POST " + cloud_.base_url() +
          "/v1/ai/verify-part: Empty reply from server");
  cloud_.route("/v1/ai/health", [](const support::TestHttpRequest&, support::TestHttpResponder& r) {
    r.start_stream(200, "application/json");
    r.chunk(R"({"status":)");
    r.abort();
  });
  EXPECT_EQ(s.error("agent.ai.health"),
            "-32603 internal: HTTP error: read body: transfer closed with outstanding read data "
            "remaining");
}

TEST_F(IdentityCloud, GeometrySuggestStreams) {
  sign_in();
  Session& s = session();
  cloud_.route("/v1/ai/geometry-suggest",
               support::FakeNimbusWay::sse(
                   {"event: delta\ndata: {\"te", "xt\":\"Hel\"}\n\nevent: de",
                    "lta\ndata: {\"text\":\"lo\"}\n", "\nevent: done\ndata: {\"template\":1}\n\n"},
                   20ms));
  auto result = s.result("agent.ai.geometrySuggest", json{{"prompt", "bracket"}});
  EXPECT_EQ(result, json::parse(R"({"template":1})"));
  // The deltas, in order (the event pump forwards them beside the reply).
  json first = s.next("agent.ai.stream_event");
  json second = s.next("agent.ai.stream_event");
  EXPECT_EQ(first, json::parse(R"({"delta":"Hel","method":"agent.ai.geometrySuggest"})"));
  EXPECT_EQ(second["delta"], "lo");
  auto sent = cloud_.requests_to("/v1/ai/geometry-suggest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"prompt":"bracket","stream":true})");

  cloud_.route("/v1/ai/geometry-suggest",
               support::FakeNimbusWay::sse({"event: error\ndata: {\"message\":\"boom\"}\n\n"}));
  EXPECT_EQ(s.error("agent.ai.geometrySuggest", json{{"prompt", "bracket"}}),
            "-32603 internal: server returned 502: boom");
  cloud_.route("/v1/ai/geometry-suggest",
               support::FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"x\"}\n\n"}));
  EXPECT_EQ(s.error("agent.ai.geometrySuggest", json{{"prompt", "bracket"}}),
            "-32603 internal: decode error: stream ended without a template");
  EXPECT_EQ(s.error("agent.ai.geometrySuggest", json{{"prompt", "   "}}),
            "-32602 invalid params: пустой запрос");
}

// A streamed call whose caller goes away ends with it, and the agent lets go of its connection
// to the cloud: a service that falls silent pins nothing.
TEST_F(IdentityCloud, GeometryCallsEndWithTheirCaller) {
  sign_in();
  struct Case {
    std::string method;
    json params;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"agent.ai.geometrySuggest", json{{"prompt", "bracket"}}, "/v1/ai/geometry-suggest"},
      {"agent.ai.geometryChat", json{{"messages", json::array({json{{"role", "user"}}})}},
       "/v1/ai/geometry-chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto asked = std::make_shared<std::promise<void>>();
    auto let_go = std::make_shared<std::promise<bool>>();
    auto closed = let_go->get_future();
    cloud_.route(c.path,
                 [asked, let_go](const support::TestHttpRequest&, support::TestHttpResponder& res) {
                   res.start_stream(200, "text/event-stream");
                   res.chunk(support::FakeNimbusWay::delta_frame("Hel"));
                   asked->set_value();
                   let_go->set_value(res.wait_peer_closed());
                 });
    {
      Session caller(port_, token_);
      caller.send(c.method, c.params);
      asked->get_future().wait();
    }  // the caller's socket closes here
    ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "the cloud call still runs";
    EXPECT_TRUE(closed.get());
  }
}

TEST_F(IdentityCloud, OpenUrlOnlyTheSite) {
  Session& s = session();
  EXPECT_EQ(s.result("agent.system.openUrl", json{{"url", "https://vantrel.example/help?a=1"}}),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(s.result("agent.system.openUrl", json{{"url", "https://vantrel.example:443/x"}}),
            json::parse(R"({"ok":true})"));
  for (const char* bad :
       {"http://vantrel.example/", "https://other.example/", "https://vantrel.example:8443/",
        "https://me@vantrel.example/", "file:///etc/passwd"}) {
    EXPECT_EQ(s.error("agent.system.openUrl", json{{"url", bad}}),
              "-32602 invalid params: адрес не входит в список разрешённых")
        << bad;
  }
  auto calls = opened();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"https://vantrel.example/help?a=1"});
  EXPECT_EQ(calls[1], std::vector<std::string>{"https://vantrel.example/x"});
}

}  // namespace
}  // namespace cloud_test::identity_cloud_test
