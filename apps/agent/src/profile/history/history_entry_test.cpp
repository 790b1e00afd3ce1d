/*
 * Runs history_entry over a small preset map and compares the derived fields as compact JSON text.
 * Each case changes one thing about the event, such as its reason, op, key or preset, and states
 * the origin, note, current value and refusal reason that must follow. The cases share one
 * catalog, one preset map and one table of timestamps, so a difference in the result comes from
 * the row alone. A last check covers the layout of the whole object.
 */
#include "profile/history/history_entry.hpp"

#include <gtest/gtest.h>

#include "profile/history/revert_class.hpp"
#include "profile/profile_testing.hpp"
#include "record/json.hpp"

namespace {

using namespace profile::testing;
using profile::history::journal::JournalEntry;
using record::PresetKind;
using record::Value;

// kGone is a well-formed id that presets() leaves out of the map, so it stands for a preset that
// no longer exists.
const std::string kUser = "b1111111-2222-4333-8444-555555555555";
const std::string kSys = "a1111111-2222-4333-8444-555555555555";
const std::string kGone = "c1111111-2222-4333-8444-555555555555";

// The user preset inherits from the system preset, so the full lock on top_shell_layers reaches it
// from the parent. It has a value of its own for wall_loops only.
profile::presets::PresetMap presets() {
  profile::presets::PresetMap m;
  auto s = preset(kSys, PresetKind::Process, record::PresetSource::System);
  s.locks["top_shell_layers"] = record::LockLevel::FullyLocked;
  auto u = preset(kUser, PresetKind::Process);
  u.display_name = "mine";
  u.inherits_id = s.id;
  u.values["wall_loops"] = record::SettingValue(4);
  m.emplace(s.id, s);
  m.emplace(u.id, u);
  return m;
}

// The new value is 3 while the preset holds 4, so a current of 4 proves that it was read from the
// preset and not from the event.
JournalEntry row(std::string op, std::optional<std::string> preset_id,
                 std::optional<std::string> key, std::optional<std::string> reason,
                 std::optional<Value> prev = std::nullopt) {
  return JournalEntry{"01EVENT",      "2026-01-01T00:00:00+00:00",
                      "user",         std::nullopt,
                      std::move(op),  std::move(preset_id),
                      std::move(key), std::move(prev),
                      Value(3),       std::move(reason)};
}

TEST(HistoryEntry, OriginsNotesCurrentValuesAndRevertReasons) {
  const auto cat = *profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
  const auto m = presets();
  const std::map<std::string, std::string> times = {{"01KNOWN", "2025-12-31T00:00:00+00:00"}};
  struct Case {
    JournalEntry row;
    std::string origin;  // compact JSON or "null"
    std::string note;
    std::string current;
    std::string reason;  // "null" when revertible
  };
  // Origin and verdict are decided separately. The 65-letter advice rule is one past the limit of
  // 64, so its reason falls back to the note, yet the event stays revertible. The detach text
  // counts as an origin for layer_height but only as a note for inherits_id, whose change is not a
  // value change. The previous value "x" is refused for wall_loops.
  const Case cases[] = {
      {row("set_value", kUser, "wall_loops", "revert:01KNOWN"),
       R"({"kind":"revert","ref":"01KNOWN","ref_ts":"2025-12-31T00:00:00+00:00"})", "null", "4",
       "null"},
      {row("set_value", kUser, "wall_loops", "revert:01OTHER"),
       R"({"kind":"revert","ref":"01OTHER","ref_ts":null})", "null", "4", "null"},
      {row("set_value", kUser, "wall_loops", "advice:Rule"), "null", R"("advice:Rule")", "4",
       "null"},
      {row("set_value", kUser, "wall_loops", "advice:" + std::string(65, 'a')), "null",
       "\"advice:" + std::string(65, 'a') + "\"", "4", "null"},
      {row("rename", kUser, std::nullopt, "new name"), "null", R"("new name")", "null",
       R"("not_a_value_change")"},
      {row("set_value", kUser, "layer_height", "detached from deleted parent " + kGone),
       R"({"kind":"detach","ref":")"
       "c1111111-2222-4333-8444-555555555555"
       R"(","ref_ts":null})",
       "null", "null", R"("system_generated")"},
      {row("set_value", kUser, "inherits_id", "detached from deleted parent " + kGone), "null",
       R"("detached from deleted parent c1111111-2222-4333-8444-555555555555")", "null",
       R"("not_a_value_change")"},
      {row("set_value", kGone, "wall_loops", std::nullopt), "null", "null", "null",
       R"("preset_gone")"},
      {row("set_value", kSys, "wall_loops", std::nullopt), "null", "null", "null",
       R"("system_preset")"},
      {row("set_value", kUser, "top_shell_layers", std::nullopt), "null", "null", "null",
       R"("locked")"},
      {row("set_value", kUser, "wall_loops", std::nullopt, Value("x")), "null", "null", "4",
       R"("invalid_value")"},
  };
  for (const auto& c : cases) {
    auto e = profile::history::history_entry(c.row, m, cat, times);
    const auto where = c.row.op + " " + c.row.reason.value_or("-");
    EXPECT_EQ(record::to_compact(e["origin"]), c.origin) << where;
    EXPECT_EQ(record::to_compact(e["note"]), c.note) << where;
    EXPECT_EQ(record::to_compact(e["current"]), c.current) << where;
    EXPECT_EQ(record::to_compact(e["not_revertible_reason"]), c.reason) << where;
    EXPECT_EQ(e["revertible"].get<bool>(), c.reason == "null") << where;
  }
  // Every key present, in ascending byte order, the preset too.
  auto text = record::to_compact(profile::history::history_entry(cases[0].row, m, cat, times));
  // The first 39 characters are exactly this prefix. history_entry assigns id first, so actor in
  // front shows that the order comes from sorting and not from assignment.
  EXPECT_EQ(text.substr(0, 39), R"({"actor":"user","client":null,"current")");
  EXPECT_NE(
      text.find(R"("preset":{"deleted":false,"kind":"Process","name":"mine","source":"user"})"),
      std::string::npos);
}

}  // namespace
