/*
 * Tests the history methods through calls on a real store, and the timeline builder directly. The
 * fixture activates a shipped process preset and edits layer_height twice, so each test starts
 * with two known events whose ids it can revert or look for. Those edits fall within seconds of
 * each other, so the ten-minute rule is tested on hand-made rows with chosen times.
 */
#include "dispatch/profiles/history.hpp"

#include "dispatch/profiles/profile_arms_testing.hpp"
#include "profile/bundle/lock.hpp"

namespace {

using dispatch::testing::kShippedProcess;
using dispatch::testing::outcome;
using nlohmann::json;
using record::PresetKind;

class HistoryArm : public dispatch::testing::PresetArmsTest {
 protected:
  void SetUp() override {
    PresetArmsTest::SetUp();
    ASSERT_TRUE(store().activate_preset(PresetKind::Process, kShippedProcess));
    // Leaves two events: unset to 0.16, then 0.16 to 0.12. The shipped preset is not edited
    // itself; the values land in a user preset that inherits from it, whose id the answer gives.
    for (double v : {0.16, 0.12}) {
      auto r = ok("setting.set", {{"scope", "Process"}, {"key", "layer_height"}, {"value", v}});
      event_ids_.push_back(r["event_id"].get<std::string>());
      fork_ = r["preset_id"].get<std::string>();
    }
    // Discards the notifications of the set-up, so that tests see only those they cause.
    take_events();
  }
  // The preset's own value, read from the store and not through a method; null when it is not set.
  json layer_height() {
    auto p = store().get(*record::Uuid::parse(fork_));
    auto it = p->values.find("layer_height");
    return it == p->values.end() ? json() : it->second.to_value();
  }
  // Oldest first: [0] set 0.16, [1] set 0.12.
  std::vector<std::string> event_ids_;
  std::string fork_;
};

// A journal that cannot be read answers with the profile error for SQLite and the database's text.
TEST_F(HistoryArm, UnreadableJournalAnswersTheSqliteProfileError) {
  // Dropped after the set-up, whose edits still had to be logged.
  sql("DROP TABLE profile_events");
  const std::string answer = "-32603 sqlite error: no such table: profile_events";
  EXPECT_EQ(outcome(call("history.events", json::object())), answer);
  EXPECT_EQ(outcome(call("history.key_timeline", {{"scope", "Process"}, {"key", "layer_height"}})),
            answer);
  // These params are valid, so the error comes from looking up the event and not from a check of
  // the request.
  EXPECT_EQ(outcome(call("history.revert_event",
                         {{"event_id", event_ids_[0]}, {"expect_current", 0.12}})),
            answer);
}

TEST_F(HistoryArm, RevertChecksTheCurrentValueThenRestores) {
  // 0.16 was the value after the first edit; the second has since replaced it.
  const json stale = {{"event_id", event_ids_[0]}, {"expect_current", 0.16}};
  EXPECT_EQ(outcome(call("history.revert_event", stale)),
            "-32041 value of layer_height changed: expected 0.16, found 0.12");
  // A refused revert changes neither the value nor the stream of notifications.
  EXPECT_EQ(layer_height(), json(0.12));
  EXPECT_TRUE(take_events().empty());

  // Undoes the older event while the newer one stands: the value goes back to unset, not to 0.16.
  auto r = ok("history.revert_event", {{"event_id", event_ids_[0]}, {"expect_current", 0.12}});
  EXPECT_EQ(r["value"], json());
  EXPECT_EQ(r["key"], "layer_height");
  EXPECT_EQ(r["preset_id"], fork_);
  ASSERT_TRUE(r["event_id"].is_string());
  EXPECT_EQ(layer_height(), json());
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  // The operation follows from the restored value: null is announced as an unset, another value as
  // a set.
  EXPECT_EQ(events[0]["op"], "unset_value");

  // The revert shows in the log with its origin and the time of the event it undid.
  auto page = ok("history.events", {{"limit", 1}});
  ASSERT_EQ(page["events"].size(), 1u);
  const auto& entry = page["events"][0];
  EXPECT_EQ(entry["id"], r["event_id"]);
  EXPECT_EQ(entry["origin"]["kind"], "revert");
  EXPECT_EQ(entry["origin"]["ref"], event_ids_[0]);
  EXPECT_TRUE(entry["origin"]["ref_ts"].is_string());
  // The cursor is the id of the last row on the page, here the only one.
  EXPECT_EQ(page["next_cursor"], r["event_id"]);

  // Reverting the second set restores 0.12 over nothing.
  auto back =
      ok("history.revert_event", {{"event_id", event_ids_[1]}, {"expect_current", nullptr}});
  // The second edit replaced 0.16, so that is what returns. Expecting null is right because the
  // first revert left the key unset.
  EXPECT_EQ(back["value"], json(0.16));
  EXPECT_EQ(layer_height(), json(0.16));
}

TEST_F(HistoryArm, PagesWalkBackThroughTheLog) {
  std::vector<std::string> seen;
  json params = {{"limit", 1}, {"include_activations", true}};
  // The bound ends the walk if the cursor never becomes null; the size check below then reports
  // it.
  for (int guard = 0; guard < 50; ++guard) {
    auto page = ok("history.events", params);
    for (const auto& e : page["events"]) seen.push_back(e["id"]);
    if (page["next_cursor"].is_null()) break;
    params["cursor"] = page["next_cursor"];
  }
  // Without a limit the default page size applies, so the comparison needs the whole log to fit on
  // one page.
  auto all = ok("history.events", {{"include_activations", true}});
  ASSERT_EQ(seen.size(), all["events"].size());
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], all["events"][i]["id"].get<std::string>());
  auto without = ok("history.events");
  // The activation in the set-up is logged as well, but left out unless asked for.
  EXPECT_LT(without["events"].size(), all["events"].size());
  // An empty list of presets matches nothing; leaving the filter out, as above, matches all of
  // them.
  EXPECT_TRUE(ok("history.events", {{"preset_ids", json::array()}})["events"].empty());
  EXPECT_EQ(ok("history.events", {{"keys", {"layer_height"}}})["events"].size(), 2u);
}

TEST_F(HistoryArm, RefusalsAndTheApplyLock) {
  struct Case {
    std::string method;
    json params;
    std::string expected;
  };
  // The revert cases follow the order of its checks: event_id, presence of expect_current, its
  // type, and only then the lookup. An unknown event "x" is therefore reported only in the case
  // where the rest is valid.
  const Case cases[] = {
      {"history.revert_event", {{"expect_current", 1}}, "-32602 invalid params: missing event_id"},
      {"history.revert_event",
       {{"event_id", 5}, {"expect_current", 1}},
       "-32602 invalid params: missing event_id"},
      {"history.revert_event",
       {{"event_id", "x"}},
       "-32602 invalid params: missing expect_current"},
      {"history.revert_event",
       {{"event_id", "x"}, {"expect_current", json::object()}},
       "-32602 invalid params: data did not match any variant of untagged enum SettingValue"},
      {"history.revert_event",
       {{"event_id", "x"}, {"expect_current", 1}},
       "-32040 journal event not found: x"},
      {"history.key_timeline",
       {{"scope", "Machine"}, {"key", "layer_height"}},
       "-32603 other: no active preset for scope Machine; activate or bind a preset first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call(c.method, c.params)), c.expected) << c.params.dump();
  }
  EXPECT_EQ(outcome(call("history.events", {{"limit", "x"}})),
            "-32602 invalid params: invalid type: string \"x\", expected u32");

  // A create event is not a value change.
  auto creates = ok("history.events", {{"ops", {"create"}}});
  ASSERT_FALSE(creates["events"].empty());
  const std::string create_id = creates["events"][0]["id"];
  // The expected value 1 plays no part: the kind of event is judged before any value is compared.
  EXPECT_EQ(outcome(call("history.revert_event", {{"event_id", create_id}, {"expect_current", 1}})),
            "-32042 event " + create_id + " cannot be reverted: not_a_value_change");

  // Held to the end of the test. The revert below names the right current value and would
  // otherwise succeed, so the refusal comes from the lock alone; reading the log still works.
  auto guard = profile::bundle::lock::acquire_apply_lock(state_->preset_db, "bundle.apply#t");
  ASSERT_TRUE(guard);
  EXPECT_EQ(outcome(call("history.revert_event",
                         {{"event_id", event_ids_[1]}, {"expect_current", 0.12}})),
            "-32004 busy: another bundle operation is in progress");
  EXPECT_EQ(outcome(call("history.events")), "ok");
  EXPECT_EQ(layer_height(), json(0.12));
}

TEST_F(HistoryArm, TimelineOfTheActivePreset) {
  auto t = ok("history.key_timeline", {{"scope", "Process"}, {"key", "layer_height"}});
  EXPECT_EQ(t["preset_id"], fork_);
  EXPECT_EQ(t["preset_source"], "user");
  EXPECT_EQ(t["current"], json(0.12));
  // What the key would be without the user's own value: 0.2 from the shipped parent, while
  // `current` is 0.12.
  EXPECT_EQ(t["inherited"]["preset_id"], kShippedProcess.to_string());
  EXPECT_EQ(t["inherited"]["value"], json(0.2));
  // Both edits came within seconds: the passing 0.16 is left out.
  ASSERT_EQ(t["entries"].size(), 2u);
  EXPECT_EQ(t["entries"][0]["value"], json(0.12));
  EXPECT_TRUE(t["entries"][0]["is_current"]);
  EXPECT_EQ(t["entries"][1]["value"], json());
  // The oldest entry is the unset state before the first edit, so reverting that edit restores it.
  EXPECT_EQ(t["entries"][1]["restore_event_id"], event_ids_[0]);
}

// Rows of one key, oldest first, at the given times.
std::vector<profile::history::journal::JournalEntry> rows(
    const std::vector<std::tuple<std::string, json, json>>& changes) {
  std::vector<profile::history::journal::JournalEntry> out;
  int n = 0;
  for (const auto& [ts, prev, next] : changes) {
    profile::history::journal::JournalEntry e;
    // The ids differ in their last digit and ascend in the order given, for up to ten rows.
    e.id = "01J0000000000000000000000" + std::to_string(n++);
    e.ts = ts;
    e.actor = "user";
    e.op = "set_value";
    e.preset_id = "9b0a2f1e-0000-4000-8000-000000000001";
    e.key = "wall_loops";
    // A null side leaves the optional empty, which stands for an unset key.
    if (!prev.is_null()) e.prev_value = prev;
    if (!next.is_null()) e.new_value = next;
    out.push_back(e);
  }
  return out;
}

TEST_F(HistoryArm, TimelineDebounceAndTheCurrentValue) {
  // Never written to the store: the builder takes the preset as an argument and needs only its
  // parent in the snapshot.
  auto mine = profile::testing::preset("9b0a2f1e-0000-4000-8000-000000000001", PresetKind::Process);
  mine.inherits_id = kShippedProcess;
  mine.values["wall_loops"] = 5;
  const auto presets = store().presets_snapshot();
  const auto catalog = store().settings_schema();
  auto values = [](const json& t) {
    std::vector<json> out;
    for (const auto& e : t["entries"]) out.push_back(e["value"]);
    return out;
  };
  // 3 kept for exactly 600 s (left out), 4 for 600.5 s (kept); a blank stands for the "T".
  auto t =
      dispatch::profiles::history::build_key_timeline(mine, "wall_loops",
                                                      rows({{"2026-01-01T10:00:00Z", json(), 2},
                                                            {"2026-01-01T11:00:00Z", 2, 3},
                                                            {"2026-01-01 11:10:00Z", 3, 4},
                                                            {"2026-01-01T11:20:00.5Z", 4, 5}}),
                                                      presets, catalog);
  // The spans are unset, 2 for an hour, 3 for 600 s, 4 for 600.5 s and 5 still open; newest first
  // and without the 3, that leaves four.
  EXPECT_EQ(values(t), (std::vector<json>{5, 4, 2, json()}));
  EXPECT_TRUE(t["entries"][0]["is_current"]);
  EXPECT_EQ(t["inherited"]["preset_id"], kShippedProcess.to_string());
  EXPECT_EQ(t["inherited"]["preset_name"], store().get(kShippedProcess)->display_name);

  // The own value went away without an event: an added current entry holds null.
  mine.values.erase("wall_loops");
  t = dispatch::profiles::history::build_key_timeline(
      mine, "wall_loops", rows({{"2026-01-01T10:00:00Z", json(), 2}}), presets, catalog);
  EXPECT_EQ(values(t), (std::vector<json>{json(), 2, json()}));
  EXPECT_TRUE(t["entries"][0]["is_current"]);
  // The log ends with 2, which stays in the list but gives up the flag to the added entry.
  EXPECT_FALSE(t["entries"][1]["is_current"]);
  // With no events and no own value there is nothing to reconcile, so no current entry is added.
  EXPECT_TRUE(dispatch::profiles::history::build_key_timeline(mine, "wall_loops", {}, presets,
                                                              catalog)["entries"]
                  .empty());
  // A key no ancestor sets falls back to the catalog default, with no preset named.
  mine.inherits_id.reset();
  t = dispatch::profiles::history::build_key_timeline(mine, "wall_loops", {}, presets, catalog);
  EXPECT_EQ(t["inherited"]["preset_id"], json());
  EXPECT_EQ(t["inherited"]["value"], catalog.find_any("wall_loops")->default_value.to_value());
}

}  // namespace
