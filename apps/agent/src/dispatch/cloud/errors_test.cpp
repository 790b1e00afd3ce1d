/*
 * Checks the error-report methods in two ways: directly, with a reporter owned by the fixture, and
 * through the router, where no reporter is installed. The fixture's reporter shares the state's
 * preferences and outbox path with the methods, so a change made by one side shows on the other.
 */
#include "dispatch/cloud/errors.hpp"

#include "base/read_file.hpp"
#include "client_errors/reporter.hpp"
#include "core/prefs.hpp"
#include "dispatch/arms_testing.hpp"

namespace dispatch::cloud {
namespace {

using nlohmann::json;
using testing::outcome;

class ErrorsArms : public testing::ArmsTest {
 protected:
  // The base SetUp runs first because the reporter is built from state_: its outbox path and its
  // preferences.
  void SetUp() override {
    ArmsTest::SetUp();
    reporter_ = std::make_unique<client_errors::reporter::ErrorReporter>(
        error_outbox::ErrorOutbox(state_->paths.error_outbox), "install", "session", state_->prefs);
  }
  // A method of the family with this test's reporter in place of the process-wide one.
  server::DispatchResult errors(const std::string& method, json params = json()) {
    // Names other than the first two fall through to mark_notice_shown, so a misspelt name here
    // would run that method instead of failing.
    const Call call{state_, {}, method, std::move(params)};
    if (method == "agent.errors.status") return errors::status(call, reporter_.get());
    if (method == "agent.errors.set_enabled") return errors::set_enabled(call, reporter_.get());
    return errors::mark_notice_shown(call, reporter_.get());
  }
  // Reads the file from disk instead of asking the store, which proves that a change was saved.
  // The result is dereferenced unchecked, so a save must have come first.
  prefs::Prefs stored() { return *prefs::parse(base::read_file(state_->paths.prefs_file)); }
  std::unique_ptr<client_errors::reporter::ErrorReporter> reporter_;
};

TEST_F(ErrorsArms, StatusSetEnabledAndNotice) {
  // Unknown fields in the parameters are ignored.
  EXPECT_EQ(*errors("agent.errors.status", {{"ignored", 1}}),
            json({{"enabled", true}, {"notice_shown", false}, {"queued", 0}}));
  reporter_->report("agent_error", "panic: boom", {}, std::nullopt);
  EXPECT_EQ((*errors("agent.errors.status"))["queued"], 1);

  // Switching off purges the one report queued above, so the count goes from 1 to 0, while the
  // notice flag keeps its value.
  EXPECT_EQ(*errors("agent.errors.set_enabled", {{"enabled", false}}), json({{"enabled", false}}));
  EXPECT_TRUE(stored().error_reporting_disabled);
  EXPECT_FALSE(stored().error_notice_shown);
  EXPECT_EQ(*errors("agent.errors.status"),
            json({{"enabled", false}, {"notice_shown", false}, {"queued", 0}}));
  // A report made while reporting is off is not queued, so the count stays 0.
  reporter_->report("agent_error", "panic: ignored while off", {}, std::nullopt);
  EXPECT_EQ((*errors("agent.errors.status"))["queued"], 0);

  // Parameters may also come as an array, with the values in field order.
  EXPECT_EQ(*errors("agent.errors.set_enabled", json::array({true})), json({{"enabled", true}}));
  EXPECT_FALSE(stored().error_reporting_disabled);
  EXPECT_EQ(*errors("agent.errors.mark_notice_shown"), json({{"notice_shown", true}}));
  // Marking the notice a second time gives the same answer.
  EXPECT_EQ(*errors("agent.errors.mark_notice_shown"), json({{"notice_shown", true}}));
  EXPECT_TRUE(stored().error_notice_shown);
  EXPECT_FALSE(stored().error_reporting_disabled);
}

TEST_F(ErrorsArms, RefusalsAndUnknownNames) {
  const std::pair<json, std::string> refused[] = {
      {json::object(), "missing field `enabled`"},
      {{{"enabled", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"enabled", nullptr}}, "invalid type: null, expected a boolean"},
      {json(), "invalid type: null, expected struct Params"},
      {json::array(), "invalid length 0, expected struct Params with 1 element"},
  };
  for (const auto& [params, text] : refused) {
    EXPECT_EQ(outcome(errors("agent.errors.set_enabled", params)), "-32602 invalid params: " + text)
        << params;
  }
  EXPECT_EQ(call("agent.errors.bogus").error().code(), -32601);
  EXPECT_EQ(call("agent.errors.bogus").error().message(), "not implemented: agent.errors.bogus");
  // Through the router, without an installed reporter: nothing queued, flag still saved.
  EXPECT_EQ(ok("agent.errors.set_enabled", {{"enabled", false}}), json({{"enabled", false}}));
  EXPECT_EQ(ok("agent.errors.status")["queued"], 0);
  EXPECT_TRUE(stored().error_reporting_disabled);
}

}  // namespace
}  // namespace dispatch::cloud
