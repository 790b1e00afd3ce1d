#include "client_errors/uploader.hpp"

#include <unistd.h>

#include <deque>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/clock_testing.hpp"
#include "base/spawn.hpp"
#include "error_outbox/event_testing.hpp"
#include "support/http_test_server.hpp"

namespace fs = std::filesystem;

namespace client_errors::uploader {
namespace {

using error_outbox::ErrorEvent;
using std::chrono::seconds;

TEST(RetryAfter, Waits) {
  struct Case {
    std::optional<std::string_view> header;
    long seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {"999999", 21'600},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 60},
      {"-5", 60},
      {std::nullopt, 60},
      {"+30", 30},
      {"  30 ", 30},
      {"0", 0},
      {"+", 60},
      {"", 60},
      {"99999999999999999999999", 60},
      {"3\x01", 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_wait(c.header).count(), c.seconds) << c.header.value_or("<none>");
  }
  EXPECT_EQ(classify_status(302, {}).kind, OutcomeKind::Rejected);
  EXPECT_EQ(classify_status(302, {}).status, 302);
  EXPECT_EQ(classify_status(408, {}).kind, OutcomeKind::Transient);
  EXPECT_EQ(classify_status(403, {}).kind, OutcomeKind::AuthRejected);
}

class Uploader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("uploader-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    prefs_.emplace(dir_ / "prefs.json", prefs::Prefs{});
    server_ = std::make_unique<support::HttpTestServer>([this](const support::TestHttpRequest&) {
      std::lock_guard lock(mutex_);
      if (replies_.empty()) return support::TestHttpResponse{.status = 202};
      auto r = replies_.front();
      replies_.pop_front();
      return r;
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<ErrorUploader> make(std::optional<std::string> token, std::string base = "") {
    if (base.empty()) base = server_->url("/") + "//";
    TokenSource tokens = [token]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return token;
    };
    auto up = std::make_unique<ErrorUploader>(
        outbox(), base, tokens, *prefs_, [] { return std::string("the tail"); }, io_);
    up->set_clock(base::testing::steady_reading([this] { return now_; }));
    return up;
  }
  error_outbox::ErrorOutbox outbox() { return error_outbox::ErrorOutbox(dir_ / "q"); }
  void enqueue(int n, bool attach = true, std::size_t message_bytes = 10) {
    for (int i = 0; i < n; ++i) {
      ErrorEvent e =
          error_outbox::testing::sample_event(fmt::format("e{:04}", next_id_++), message_bytes);
      e.attach_agent_log = attach;
      outbox().enqueue(e);
    }
  }
  void reply(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mutex_);
    replies_.push_back(support::TestHttpResponse{.status = status, .headers = std::move(headers)});
  }
  void tick(ErrorUploader& up) {
    auto f = base::spawn(boost::asio::make_strand(io_), up.tick(), boost::asio::use_future);
    io_.restart();
    io_.run();
    f.get();
  }
  std::size_t queued() { return outbox().list().size(); }

  fs::path dir_;
  std::optional<prefs::PrefsStore> prefs_;
  std::unique_ptr<support::HttpTestServer> server_;
  std::mutex mutex_;
  std::deque<support::TestHttpResponse> replies_;
  boost::asio::io_context io_;
  base::Clock::time_point now_ = base::Clock::time_point(std::chrono::hours(1000));
  int next_id_ = 0;
  static inline int counter_ = 0;
};

TEST_F(Uploader, AnonymousBatchWithoutLogsThenAccepted) {
  auto up = make(std::nullopt);
  tick(*up);  // empty outbox: nothing sent
  EXPECT_TRUE(server_->received().empty());
  enqueue(2);
  tick(*up);
  auto got = server_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/client-errors/anon");
  EXPECT_EQ(got[0].header("X-App-Source"), "VantrelRevazi");
  EXPECT_FALSE(got[0].header("Authorization"));
  auto body = nlohmann::json::parse(got[0].body);
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_FALSE(body["events"][0].contains("attach_agent_log"));
  EXPECT_FALSE(body["events"][0].contains("logs"));
  EXPECT_EQ(got[0].body.substr(0, 19), R"({"events":[{"app":")");
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Uploader, SignedInCarriesBearerAndTailAndFallsBackOn401) {
  auto up = make(std::string("tok"));
  enqueue(1);
  reply(401);
  tick(*up);
  auto got = server_->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/v1/client-errors");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(nlohmann::json::parse(got[0].body)["events"][0]["logs"]["agent"], "the tail");
  EXPECT_EQ(got[1].target, "/v1/client-errors/anon");
  EXPECT_FALSE(nlohmann::json::parse(got[1].body)["events"][0].contains("logs"));
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Uploader, CredentialsOnlyOverHttpsOrLoopback) {
  // Nothing is sent here: these names are never contacted.
  EXPECT_FALSE(make(std::string("tok"), "http://nimbus.example")->credentials_allowed());
  EXPECT_TRUE(make(std::string("tok"), "https://nimbus.example/")->credentials_allowed());
  EXPECT_EQ(make(std::nullopt, "https://nimbus.example///")->base_url(), "https://nimbus.example");
  EXPECT_TRUE(make(std::nullopt)->credentials_allowed());
}

TEST_F(Uploader, BackOffRetryAfterAndDrops) {
  auto up = make(std::nullopt);
  enqueue(1);
  for (long wait : {30, 60, 120}) {
    reply(503);
    tick(*up);
    EXPECT_EQ(*up->next_attempt_at() - now_, seconds(wait));
    tick(*up);  // too early: nothing sent
    now_ = *up->next_attempt_at();
  }
  EXPECT_EQ(server_->received().size(), 3u);
  tick(*up);  // 202
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(up->next_attempt_at());
  EXPECT_EQ(up->backoff(), seconds(30));

  enqueue(1);
  for (auto [header, wait] : std::vector<std::pair<std::string, long>>{
           {"120", 120}, {"999999", 21'600}, {"Wed, 21 Oct 2026 07:28:00 GMT", 60}, {"-5", 60}}) {
    reply(429, {{"Retry-After", header}});
    tick(*up);
    EXPECT_EQ(*up->next_attempt_at() - now_, seconds(wait)) << header;
    now_ = *up->next_attempt_at();
  }
  reply(301, {{"Location", server_->url("/elsewhere")}});
  tick(*up);
  EXPECT_EQ(queued(), 0u);  // a redirect is a refusal: dropped, not followed
  EXPECT_EQ(server_->received().back().target, "/v1/client-errors/anon");
}

TEST_F(Uploader, TooLargeHalvesTheBatchAndRecovers) {
  auto up = make(std::nullopt);
  enqueue(60);
  reply(413);
  tick(*up);
  EXPECT_EQ(up->batch_events(), 25u);
  EXPECT_EQ(queued(), 60u);
  for (int i = 0; i < 9; ++i) {
    enqueue(25);
    tick(*up);
  }
  EXPECT_EQ(up->batch_events(), 25u);
  reply(413);
  tick(*up);
  EXPECT_EQ(up->batch_events(), 12u);
  for (int i = 0; i < 10; ++i) {
    enqueue(12);
    tick(*up);
  }
  EXPECT_EQ(up->batch_events(), 50u);

  // A single event refused as too large is dropped.
  while (queued() > 0) tick(*up);
  enqueue(1);
  reply(413);
  tick(*up);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(up->batch_events(), 50u);
  EXPECT_FALSE(up->next_attempt_at());
}

TEST_F(Uploader, OptOutPurgesAndSendsNothing) {
  auto up = make(std::nullopt);
  enqueue(3);
  prefs_->set_error_reporting_and_save(false);
  tick(*up);
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(server_->received().empty());
}

TEST(BuildBody, BudgetRules) {
  auto entry = [](std::size_t bytes, bool attach) {
    error_outbox::OutboxEntry e;
    e.event.event_id = "e";
    e.event.message = std::string(bytes, 'm');
    e.event.attach_agent_log = attach;
    return e;
  };
  // The second event would pass the budget: only the first goes.
  auto body = build_body({entry(150'000, false), entry(60'000, false)}, std::nullopt, false);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->events, 1u);
  EXPECT_LE(body->bytes.size(), kMaxBodyBytes);
  // Too large with the tail, fine without it: sent alone without the tail.
  std::string tail(30'000, 't');
  body = build_body({entry(190'000, true)}, tail, true);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->bytes.find("ttt"), std::string::npos);
  // Too large even alone.
  EXPECT_FALSE(build_body({entry(210'000, false)}, std::nullopt, false));
}

}  // namespace
}  // namespace client_errors::uploader
