// Sign-in against the npm OpenID Connect provider (not the scripted fake): the browser leg on its
// real login and consent pages, tokens it issued accepted by its userinfo, refresh rotation, and
// a grant it forgot, and refreshes the agent cannot store.

#include "support/oidc_provider.hpp"

#include "cloud_testing.hpp"
#include "support/private_tmpfs.hpp"

namespace cloud_test::oidc_provider_test {
namespace {

class RealProvider : public IdentityCloud {
 protected:
  std::string issuer() override { return provider_.issuer(); }
  std::string client_id() override { return provider_.client_id(); }

  void sign_in_at_provider() {
    const std::size_t before = opened().size();
    auto reply = session().result("agent.identity.signIn");
    ASSERT_EQ(reply["joined"], false) << reply;
    const std::string url = wait_for_url(before + 1);
    ASSERT_FALSE(url.empty());
    auto page = provider_.browse(url);
    ASSERT_EQ(page.status, 200) << page.body;
    json event = session().next("agent.identity.event");
    ASSERT_EQ(event["kind"], "signed_in") << event;
  }

  support::OidcProvider provider_{OIDC_PROVIDER_DIR, "agent-test-client"};
};

TEST_F(RealProvider, SignInRefreshRotationAndForgottenGrant) {
  provider_.set_access_lifetime(30);  // due at once: 60 s or less left
  sign_in_at_provider();
  EXPECT_EQ(provider_.code_grants(), 1);
  EXPECT_TRUE(session().result("agent.identity.status")["signedIn"]);
  cloud_.route("/v1/ai/quota", support::FakeNimbusWay::json_reply(200, R"({"left":1})"));
  EXPECT_TRUE(session().call("agent.ai.quota").contains("result"));
  EXPECT_EQ(provider_.refresh_grants(), 1);

  // Five calls at once on a due set: one refresh grant, made with the rotated refresh token.
  provider_.set_access_lifetime(3600);
  for (const auto& reply : call_at_once(5, "agent.ai.quota")) EXPECT_TRUE(reply.contains("result"));
  EXPECT_EQ(provider_.refresh_grants(), 2);
  auto quota_calls = cloud_.requests_to("/v1/ai/quota");
  ASSERT_EQ(quota_calls.size(), 6u);
  const std::string bearer = quota_calls.back().header("authorization").value_or("").substr(7);
  EXPECT_TRUE(provider_.userinfo_accepts(bearer));
  EXPECT_EQ(agent_->stderr_text().find(bearer), std::string::npos);

  // A due set whose grant the provider forgot: signed out, the stored set gone.
  provider_.set_access_lifetime(30);
  sign_in_at_provider();
  provider_.forget_grants();
  EXPECT_EQ(session().error("agent.ai.quota"),
            "-32603 internal: not signed in (call agent.identity.signIn first)");
  EXPECT_EQ(session().next("agent.identity.event")["kind"], "signed_out");
  EXPECT_FALSE(fs::exists(data() / "keystore" / "identity_active.bin"));
}

// The keystore on a full volume (a small tmpfs in this test's own namespaces). The provider retires
// each refresh token it takes: the refreshed sets the agent cannot store carry the session, and the
// one stored once there is room is still good after a restart.
TEST_F(RealProvider, RefreshesOnAFullDiskKeepTheSession) {
  const fs::path keys = data() / "keystore";
  support::PrivateTmpfs volume(keys, "size=64k,mode=0700");
  if (!volume.refused().empty()) GTEST_SKIP() << volume.refused();
  start();
  cloud_.route("/v1/ai/quota", support::FakeNimbusWay::json_reply(200, R"({"left":1})"));
  provider_.set_access_lifetime(30);  // due at once: every call refreshes
  sign_in_at_provider();
  ASSERT_TRUE(support::fill_volume(keys / "filler"));
  for (int refresh = 1; refresh <= 3; ++refresh) {
    EXPECT_TRUE(session().call("agent.ai.quota").contains("result")) << refresh;
    EXPECT_EQ(provider_.refresh_grants(), refresh);
  }
  const std::string bearer =
      cloud_.requests_to("/v1/ai/quota").back().header("authorization").value_or("");
  EXPECT_TRUE(provider_.userinfo_accepts(bearer.substr(7)));

  fs::remove(keys / "filler");
  EXPECT_TRUE(session().call("agent.ai.quota").contains("result"));
  EXPECT_TRUE(agent_->wait_for_log("identity: stored the refreshed tokens held in memory"));
  start();
  EXPECT_TRUE(session().call("agent.ai.quota").contains("result"));
  EXPECT_EQ(provider_.refresh_grants(), 5);
  EXPECT_EQ(session().result("agent.identity.status")["signedIn"], true);
}

}  // namespace
}  // namespace cloud_test::oidc_provider_test
