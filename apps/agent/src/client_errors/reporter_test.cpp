/*
 * Checks the reporter against a real outbox in a temporary directory: grouping, the per-group
 * limit, scrubbing, the opt-out, the log source and the path from a panic to a queued event. Most
 * tests call report directly and read the outbox back through events(). The last one goes through
 * the process-wide slot and the panic hook, both of which stay set after it ends.
 */
#include "client_errors/reporter.hpp"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "client_errors/panic_hook.hpp"

namespace fs = std::filesystem;

namespace client_errors::reporter {
namespace {

// The process id and a counter name the directory, so tests running side by side do not share an
// outbox. prefs_ is optional only because it needs that directory and is built in SetUp.
class Reporter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("reporter-{}-{}", ::getpid(), counter_++);
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    prefs_.emplace(dir_ / "prefs.json", prefs::Prefs{});
    reporter_ = std::make_shared<ErrorReporter>(error_outbox::ErrorOutbox(dir_ / "error-outbox"),
                                                "install", "session", *prefs_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<error_outbox::OutboxEntry> events() { return reporter_->outbox().list(); }

  fs::path dir_;
  std::optional<prefs::PrefsStore> prefs_;
  std::shared_ptr<ErrorReporter> reporter_;
  static inline int counter_ = 0;
};

TEST(GroupKey, UuidsThenDigits) {
  EXPECT_EQ(group_key("agent_error", "panic: index 7 out of range at src/x:12:5"),
            "agent_error|panic: index # out of range at src/x:#:#");
  // Capital hex digits count as a UUID, and the UUID becomes one mark before the lone 1 becomes
  // "#".
  EXPECT_EQ(group_key("k", "id 67E55044-10B1-426F-9247-BB680E5FE0C8 and 1"), "k|id <uuid> and #");
}

TEST_F(Reporter, TwentyEventsPerGroupAndScrubbedTexts) {
  // The messages differ only in their number, so all 21 share one group and the last is not
  // queued.
  for (int i = 0; i < 21; ++i) {
    reporter_->report("agent_error", fmt::format("panic: bob@example.com failed {}", i),
                      {{"host", "192.0.2.3"}, {"n", 1}}, std::nullopt);
  }
  // The stack is scrubbed as well: the host name is replaced while the port stays.
  reporter_->report("agent_error", "panic: other", {}, std::string("at voron.local:80"));
  reporter_->report("other_kind", "panic: bob@example.com failed 1", {}, std::nullopt);
  auto list = events();
  // 20 from the full group, one with another message and one with another kind; the kind is part
  // of the key, so the same text under "other_kind" is counted apart.
  ASSERT_EQ(list.size(), 22u);
  for (const auto& entry : list) {
    const auto& e = entry.event;
    EXPECT_EQ(e.suppressed, 0u);
    EXPECT_EQ(e.message.find("bob@"), std::string::npos);
    EXPECT_EQ(e.app, "revazi");
    EXPECT_EQ(e.platform.os, "linux");
    EXPECT_TRUE(e.attach_agent_log);
    EXPECT_FALSE(e.logs);
    EXPECT_EQ(e.versions.size(), 2u);
    if (e.stack) {
      EXPECT_EQ(*e.stack, "at <HOST>:80");
    }
    if (e.context.contains("host")) {
      EXPECT_EQ(e.context.at("host"), "<IP>");
    }
  }
}

TEST_F(Reporter, OptOutWritesNothingAndCountsNothing) {
  // The argument says whether reporting is on, the reverse of the error_reporting_disabled flag
  // that report() reads.
  prefs_->set_error_reporting_and_save(false);
  for (int i = 0; i < 25; ++i) reporter_->report("agent_error", "panic: x", {}, std::nullopt);
  EXPECT_TRUE(events().empty());
  prefs_->set_error_reporting_and_save(true);
  for (int i = 0; i < 25; ++i) reporter_->report("agent_error", "panic: x", {}, std::nullopt);
  // All 20 places are still free after the 25 muted reports, which shows that these were not
  // counted.
  EXPECT_EQ(events().size(), 20u);
}

TEST_F(Reporter, LogSourceFillsLogsOrLeavesThemOut) {
  bool busy = false;
  reporter_->with_sink(make_sink([&]() -> std::optional<std::string> {
    // Stands for a log that cannot be read at once; the event must still be queued, only without
    // logs.
    if (busy) return std::nullopt;
    return std::string("line mail bob@example.com");
  }));
  reporter_->report("agent_error", "panic: a", {}, std::nullopt);
  busy = true;
  reporter_->report("agent_error", "panic: b", {}, std::nullopt);
  auto list = events();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0].event.logs);
  EXPECT_EQ(list[0].event.logs->agent, "line mail bob@example.com");  // the source scrubs
  EXPECT_FALSE(list[1].event.logs);
  EXPECT_FALSE(list[0].event.attach_agent_log);
  EXPECT_FALSE(list[1].event.attach_agent_log);
}

TEST_F(Reporter, PanicsReachTheInstalledReporterOnce) {
  // Holds only while no earlier test in the process has called install(), since the slot is never
  // emptied.
  EXPECT_EQ(installed(), nullptr);
  queue_agent_error("panic: dropped", {});  // nothing installed: dropped silently
  install(reporter_);
  install(std::make_shared<ErrorReporter>(error_outbox::ErrorOutbox(dir_ / "second"), "i", "s",
                                          *prefs_));
  EXPECT_EQ(installed(), reporter_.get());
  install_panic_hook();
  base::panic::report(std::make_exception_ptr(std::runtime_error("boom")));
  // An int carries no message text, so the report shows a placeholder in its place.
  base::panic::report(std::make_exception_ptr(42));
  auto list = events();
  ASSERT_EQ(list.size(), 2u);
  // The place is the line and column of the report above, which no edit elsewhere moves.
  EXPECT_TRUE(std::regex_match(
      list[0].event.message,
      std::regex(
          R"(panic: boom at apps/agent/src/client_errors/reporter_test\.cpp:[0-9]+:[0-9]+)")))
      << list[0].event.message;
  EXPECT_TRUE(std::regex_match(
      list[1].event.message,
      std::regex(
          R"(panic: <non-string payload> at apps/agent/src/client_errors/reporter_test\.cpp:[0-9]+:[0-9]+)")))
      << list[1].event.message;
  EXPECT_EQ(list[0].event.context, (Context{{"action", "panic"}}));
  // The refused reporter's directory does not exist, so nothing was written through it.
  EXPECT_FALSE(fs::exists(dir_ / "second"));
}

}  // namespace
}  // namespace client_errors::reporter
