/*
 * Exercises suggestions against a database in a temporary directory, opened together with a preset
 * store. A single test walks through the life of several suggestions, and its steps build on each
 * other: later counts depend on the rows and states left by earlier calls. Expiry is reached by
 * listing with a clock set ahead, so nothing waits. The test also checks that filter text is bound
 * and that the JSON keys keep their order.
 */
#include <gtest/gtest.h>

#include "base/clock_testing.hpp"
#include "profile/profile_testing.hpp"
#include "profile/store/store.hpp"
#include "record/json.hpp"

namespace {

using namespace profile::testing;
using profile::store::PresetStore;
using profile::suggestions::NewSuggestion;
using record::SettingValue;
using record::SuggestionStatus;

// The one preset that every proposal targets, so `target_key` alone decides which suggestions
// supersede each other.
const record::Uuid kP = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01");

// Members are destroyed in reverse order, so the store and the database go before `dir_`, the
// directory that holds their files.
class SuggestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::shared(open_db(dir_.path()));
    auto s = PresetStore::open(dir_.path() / "profiles", dir_.path() / "state", db_);
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  // Leaving `ttl` out selects the default lifetime in `insert`; 0 makes a suggestion that expires
  // at its creation time.
  NewSuggestion proposal(std::string key, std::optional<std::int64_t> ttl = std::nullopt) {
    return NewSuggestion{.target_preset_id = kP,
                         .target_key = std::move(key),
                         .suggested_value = SettingValue(3),
                         .current_value = std::nullopt,
                         .confidence = 0.5,
                         .reason = "r",
                         .evidence = {},
                         .created_by = "test",
                         .batch_id = std::nullopt,
                         .ttl_seconds = ttl,
                         .source_signature = std::nullopt};
  }
  // The listing as it runs `seconds` from now.
  std::vector<profile::suggestions::Suggestion> listed_in(std::int64_t seconds,
                                                          SuggestionStatus status) {
    // The clock gets a copy of this moment, so it returns the same time on every reading.
    record::DateTime at = record::DateTime::now();
    at.seconds += seconds;
    auto conn = db_->lock();
    auto clock = base::testing::wall_reading([at] { return at.time_point(); });
    auto out = profile::suggestions::list(conn.get(), {.status = status}, *clock);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : std::vector<profile::suggestions::Suggestion>{};
  }
  db::testing::TempDir dir_;
  db::testing::LogCapture logs_;
  std::shared_ptr<db::SharedDb> db_;
  std::shared_ptr<PresetStore> store_;
};

// Each `lock()` here is a temporary that lives until the end of its statement, so the lock covers
// the call made with it and is free again for the next statement.
TEST_F(SuggestionsTest, SupersedeExpireAndTerminalStates) {
  auto first =
      profile::suggestions::insert(store_->connection()->lock().get(), proposal("wall_loops"));
  auto other = profile::suggestions::insert(store_->connection()->lock().get(),
                                            proposal("top_shell_layers"));
  auto second =
      profile::suggestions::insert(store_->connection()->lock().get(), proposal("wall_loops"));
  ASSERT_TRUE(first && second && other);
  auto old = profile::suggestions::get(store_->connection()->lock().get(), *first);
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(old->status, SuggestionStatus::Superseded);
  EXPECT_EQ(old->superseded_by, *second);
  EXPECT_TRUE(old->decision_at);
  // A different key of the same preset is untouched by the second "wall_loops" proposal.
  EXPECT_EQ(profile::suggestions::get(store_->connection()->lock().get(), *other)->status,
            SuggestionStatus::Pending);
  EXPECT_EQ(old->created_at.substr(old->created_at.size() - 6), "+00:00");

  auto pending = profile::suggestions::list(store_->connection()->lock().get(), {});
  ASSERT_TRUE(pending);
  // Pending are `second` and `other`; `first` was superseded and appears only in the count of 3
  // that follows.
  EXPECT_EQ(pending->size(), 2u);
  EXPECT_EQ(
      profile::suggestions::list(store_->connection()->lock().get(), {.include_terminal = true})
          ->size(),
      3u);

  auto brief = profile::suggestions::insert(store_->connection()->lock().get(),
                                            proposal("bottom_shell_layers", 0));
  // `get` does not expire anything, so the row still reads as pending although its lifetime was 0
  // seconds.
  EXPECT_EQ(profile::suggestions::get(store_->connection()->lock().get(), *brief)->status,
            SuggestionStatus::Pending);
  // Its time runs out the instant it is made: a listing a second on expires it.
  auto expired = listed_in(1, SuggestionStatus::Expired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired.front().id, *brief);
  // Listed at the present time, the row is still expired: the earlier listing stored the state
  // instead of working it out for its own result.
  EXPECT_EQ(profile::suggestions::list(store_->connection()->lock().get(),
                                       {.status = SuggestionStatus::Expired})
                ->size(),
            1u);
  EXPECT_EQ(profile::suggestions::transition(store_->connection()->lock().get(), *brief, false)
                .error()
                .text(),
            "invalid scope for operation: suggestion " + *brief +
                " is in terminal state Expired; cannot transition");

  // Accepting works once; the rejection that follows is refused and names the state the row
  // already has.
  ASSERT_TRUE(profile::suggestions::transition(store_->connection()->lock().get(), *second, false));
  EXPECT_EQ(profile::suggestions::transition(store_->connection()->lock().get(), *second, true)
                .error()
                .text(),
            "invalid scope for operation: suggestion " + *second +
                " is in terminal state Accepted; cannot transition");

  // Filter values are bound, never spliced into the query.
  auto odd = profile::suggestions::list(
      store_->connection()->lock().get(),
      {.target_key = std::string("x' OR '1'='1"), .include_terminal = true});
  ASSERT_TRUE(odd);
  // The whole text is compared with `target_key` and no row has such a key. Spliced into the
  // query, its OR would have matched rows.
  EXPECT_TRUE(odd->empty());

  const auto text = record::to_compact(profile::suggestions::to_json(
      *profile::suggestions::get(store_->connection()->lock().get(), *second)));
  // Ascending byte order: "suggested_value" sorts before "superseded_by".
  EXPECT_EQ(text.substr(0, 29), "{\"batch_id\":null,\"confidence\"");
  EXPECT_LT(text.find("\"suggested_value\""), text.find("\"superseded_by\""));
  EXPECT_LT(text.find("\"target_key\""), text.find("\"target_preset_id\""));
}

}  // namespace
