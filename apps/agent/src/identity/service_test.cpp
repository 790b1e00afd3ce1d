/*
 * Drives the identity service against a real keystore directory under the temp path, with a clock
 * the test sets and events read back through a subscription. In the fixture one background thread
 * runs the io context while the test body calls in from its own thread. Its provider address is a
 * loopback port expected to refuse connections, so sign-in attempts there fail without a network.
 * The race test builds its own setup instead: four io threads and a local HTTP server whose
 * handler cancels the attempt it is answering.
 */
#include "identity/service.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/broadcast_testing.hpp"
#include "base/clock_testing.hpp"
#include "base/spawn.hpp"
#include "core/keystore.hpp"
#include "identity/oidc.hpp"
#include "identity/tokens.hpp"
#include "support/http_test_server.hpp"

namespace identity {
namespace {

namespace asio = boost::asio;
using core::IdentityEventKind;

// Only the middle part carries data; the header and signature are single letters, so the result
// suits code that just reads the payload's claims.
std::string id_token(std::string_view payload) {
  return "h." + oidc::base64url_encode(payload) + ".s";
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's keystore.
    dir_ = std::filesystem::temp_directory_path() /
           ("identity_service_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    store_ = keystore::open(dir_);
    IdentityConfig config{"http://127.0.0.1:1/app/", "client-1", IdentityConfig::default_scopes()};
    service_ = std::make_unique<IdentityService>(config, store_, io_);
    service_->with_events(events_);
    // The lambda reads now_ at each call, so time stands still and expiry sums are exact.
    service_->set_clock(base::testing::wall_reading([this] { return now_.time_point(); }));
    // Started last, so the sender and the clock are in place before any io work can run.
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even with an attempt still pending, and the join must follow before
  // the service goes, so that no handler runs on it while it is destroyed. The directory goes
  // last, once nothing can write to it.
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  void store(std::int64_t seconds_left, std::optional<std::string> refresh,
             std::optional<std::string> idt) {
    // The extra half second shows the truncation: store(61, ...) leaves 61.5 s, which counts as
    // 61.
    Tokens t{"access-1",     std::move(refresh),
             std::move(idt), "Bearer",
             "openid",       record::DateTime::from_unix(now_.seconds + seconds_left, 500'000'000)};
    ASSERT_TRUE(save_tokens(*store_, t).has_value());
  }
  bool stored() { return load_tokens(*store_)->has_value(); }
  // Takes only what is already queued and never waits; an event sent later from the io thread is
  // left for the next call.
  std::vector<core::IdentityEvent> drain() {
    std::vector<core::IdentityEvent> out;
    while (true) {
      auto r = rx_.try_recv();
      if (r.status != base::RecvStatus::Value) break;
      out.push_back(std::move(*r.value));
    }
    return out;
  }
  std::expected<std::string, IdentityError> token() {
    // Blocks until the coroutine ends on the io thread, so calling this from that thread would
    // deadlock.
    return base::spawn(asio::make_strand(io_), service_->access_token(), asio::use_future).get();
  }

  record::DateTime now_ = record::DateTime::from_unix(1'700'000'000);
  std::filesystem::path dir_;
  std::shared_ptr<const keystore::Keystore> store_;
  base::Broadcast<core::IdentityEvent> events_{64};
  base::Receiver<core::IdentityEvent> rx_ = events_.subscribe();
  asio::io_context io_;
  // Keeps run() from returning while there is nothing to do between calls.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<IdentityService> service_;
};

TEST_F(ServiceTest, StatusFollowsTheStoredSet) {
  EXPECT_EQ(core::to_value(service_->status()).dump(), R"({"signedIn":false})");

  // No id_token, or claims without sub: not signed in, nothing deleted, nothing sent.
  store(3600, "r", std::nullopt);
  EXPECT_FALSE(service_->status().signed_in);
  store(3600, "r", id_token(R"({"email":"a@b"})"));
  EXPECT_FALSE(service_->status().signed_in);
  EXPECT_TRUE(stored());
  EXPECT_TRUE(drain().empty());

  // Long expired but refreshable: signed in from the id_token, and cached.
  store(-86400, "r", id_token(R"({"sub":"u1","name":"Ann"})"));
  auto s = service_->status();
  ASSERT_TRUE(s.signed_in);
  EXPECT_EQ(s.user->name, "Ann");
  ASSERT_TRUE(delete_tokens(*store_).has_value());
  EXPECT_TRUE(service_->status().signed_in);  // cached user, keystore not read

  ASSERT_TRUE(service_->sign_out().has_value());
  // The entry was already gone, so this shows that signing out drops the cached user too.
  EXPECT_FALSE(service_->status().signed_in);
  auto events = drain();
  // Exactly one event also proves that the status reads above sent none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::to_value(events[0]).dump(),
            R"({"kind":"signed_out","status":{"signedIn":false}})");
  ASSERT_TRUE(service_->sign_out().has_value());  // nothing stored: still a sign-out
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(ServiceTest, DeadSetIsCleared) {
  store(0, std::nullopt, id_token(R"({"sub":"u1"})"));  // 0.5 s left: counts as 0
  EXPECT_FALSE(service_->status().signed_in);
  // Reading the status has a side effect here: with no time left and no refresh token, the call
  // itself deletes the entry and sends the event.
  EXPECT_FALSE(stored());
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, IdentityEventKind::SignedOut);
}

TEST_F(ServiceTest, AccessTokenWithoutRefresh) {
  auto none = token();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), IdentityError::Kind::NotSignedIn);

  // 61 counted seconds is just above the 60 s limit, so the stored token is handed out as it is.
  store(61, std::nullopt, id_token(R"({"sub":"u1"})"));
  EXPECT_EQ(token().value(), "access-1");

  // 60 is inside the limit, so a refresh is due; with no refresh token the session ends instead.
  store(60, std::nullopt, id_token(R"({"sub":"u1"})"));
  auto expired = token();
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().kind(), IdentityError::Kind::NotSignedIn);
  EXPECT_FALSE(stored());
  EXPECT_EQ(drain().size(), 1u);
  // The set is gone by now, so the same error comes back but no second signed_out is sent.
  EXPECT_EQ(token().error().kind(), IdentityError::Kind::NotSignedIn);
  EXPECT_TRUE(drain().empty());
}

TEST_F(ServiceTest, FailedDiscoveryEndsTheAttemptAndIsRetried) {
  auto [joined, first] = service_->begin_sign_in(std::chrono::seconds(1800));
  EXPECT_FALSE(joined);
  EXPECT_EQ(first.expires_at_ms - first.started_at_ms, 1'800'000u);
  // The fixture's 1'700'000'000 s in milliseconds, which shows that attempt times come from the
  // replaced clock.
  EXPECT_EQ(first.started_at_ms, 1'700'000'000'000u);
  // The provider is down: the attempt ends with a network failure and the next one tries again.
  // However long the failed connection takes: the attempt's end is what is waited for.
  auto heard = base::next_value(rx_);
  ASSERT_TRUE(heard.has_value());
  core::IdentityEvent ended = std::move(*heard);
  // When more events are queued behind the first, the newest is taken as the end of the attempt.
  if (auto later = drain(); !later.empty()) ended = std::move(later.back());
  ASSERT_EQ(ended.kind, IdentityEventKind::SignInFailed);
  ASSERT_TRUE(ended.failure.has_value());
  EXPECT_EQ(ended.failure->code, core::SignInFailureCode::Network);
  // Only the time the refused connection took varies.
  EXPECT_TRUE(std::regex_match(
      ended.failure->detail,
      std::regex(R"(OIDC discovery failed: GET http://127\.0\.0\.1:1/app/\.well-known/)"
                 R"(openid-configuration: Failed to connect to 127\.0\.0\.1 port 1 after [0-9]+ )"
                 R"(ms: Couldn't connect to server)")))
      << ended.failure->detail;
  // Once the event is heard the attempt is no longer pending, so there is nothing to cancel and
  // the next begin starts a new one instead of joining.
  EXPECT_FALSE(service_->status().signing_in.has_value());
  EXPECT_FALSE(service_->cancel_sign_in());
  EXPECT_FALSE(service_->begin_sign_in(std::chrono::seconds(1800)).first);
}

// Several threads run the io context, as in the agent. The provider answers discovery at the very
// moment the person cancels: the attempt's branches end together, on different threads.
TEST(SignInRaceTest, ACancelArrivingWithADiscoveryReplyEndsTheAttempt) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("identity_sign_in_race_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto keys = keystore::open(dir);
  base::Broadcast<core::IdentityEvent> events{64};
  auto rx = events.subscribe();
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  // The server's handler needs the service and the service's config needs the server's URL; the
  // pointer, filled in later, breaks that circle. It is atomic because the handler may run on
  // another thread.
  std::atomic<IdentityService*> service{nullptr};
  support::HttpTestServer provider([&service](const support::TestHttpRequest&) {
    // Cancels before the reply is returned, so the cancel and the 503 reach the attempt almost
    // together.
    service.load()->cancel_sign_in();
    return support::TestHttpResponse{.status = 503, .body = "down for a moment"};
  });
  {
    IdentityService signing(
        IdentityConfig{provider.url("/app/"), "client-1", IdentityConfig::default_scopes()}, keys,
        io);
    signing.with_events(events);
    // Set before the first attempt, so no discovery request can find the pointer null.
    service = &signing;
    for (int round = 0; round < 50; ++round) {
      // A false here also proves that the previous round's attempt was fully over, as otherwise
      // this call would join it.
      ASSERT_FALSE(signing.begin_sign_in(std::chrono::seconds(1800)).first) << round;
      const std::optional<core::IdentityEvent> ended = base::next_value(rx);
      ASSERT_TRUE(ended) << "the attempt never ended, round " << round;
      // Whichever came first, the attempt is over and says so once.
      EXPECT_TRUE(ended->kind == IdentityEventKind::SignInCancelled ||
                  ended->kind == IdentityEventKind::SignInFailed)
          << round;
      EXPECT_FALSE(signing.status().signing_in.has_value()) << round;
    }
    // The server stops first so that its handler makes no more calls into the service, then the io
    // threads are joined; only after that does the block end and destroy the service.
    provider.stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // One discovery request per round: a failed discovery is not remembered, and a cancelled attempt
  // leaves no extra request behind.
  EXPECT_EQ(provider.received().size(), 50u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace identity
