/*
 * Exercises the event log queries against a test database filled through add(), which inserts rows
 * directly. The tests cover page sizes and cursors, each filter, the reading of odd rows, the
 * timeline of one key and the lookup of timestamps. Expected results are written as event ids, so
 * both the selection and the order are checked.
 */
#include "profile/history/history_journal.hpp"

#include <gtest/gtest.h>

#include "core/db_testing.hpp"
#include "profile/error.hpp"

// The cases name only the filters they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using profile::history::journal::EventsParams;

constexpr const char* kPresetA = "0b7e2c1a-1111-4a2b-9c3d-000000000001";
constexpr const char* kPresetB = "0b7e2c1a-1111-4a2b-9c3d-000000000002";

class JournalTest : public db::testing::DbTest {
 protected:
  // Events E001..E<n>, one second apart from 2026-01-01T00:00:00Z.
  void add(int i, std::string_view op = "set_value", std::string_view preset = kPresetA,
           std::string_view key = "layer_height", std::string_view new_value = "0.2") {
    // The id is padded to four digits so that text order matches number order, which the cursor
    // and ORDER BY rely on. Event 75 becomes E0075 at 00:01:15. new_value is stored as raw text,
    // which lets a test plant broken JSON.
    conn_.execute(
        "INSERT INTO profile_events (id, ts, actor, preset_id, key, prev_value, new_value, op, "
        "prev_hmac, row_hmac, client) VALUES (?1, ?2, 'user', ?3, ?4, NULL, ?5, ?6, x'00', x'00', "
        "'window')",
        fmt::format("E{:04}", i), fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60), preset,
        key, new_value, op);
  }
  std::vector<std::string> ids(const EventsParams& p) {
    std::vector<std::string> out;
    for (const auto& e : profile::history::journal::list_events(conn_, p).events)
      out.push_back(e.id);
    return out;
  }
};

TEST_F(JournalTest, PageSizes) {
  // 250 events exceed the cap of 200, so even the largest page leaves older ones behind and each
  // case must have a cursor.
  for (int i = 1; i <= 250; ++i) add(i);
  const std::vector<std::pair<std::uint32_t, std::size_t>> cases = {
      {0, 100}, {1, 1}, {100, 100}, {200, 200}, {500, 200}};
  for (const auto& [limit, size] : cases) {
    const auto page = profile::history::journal::list_events(conn_, EventsParams{.limit = limit});
    EXPECT_EQ(page.events.size(), size) << limit;
    ASSERT_TRUE(page.next_cursor);
    EXPECT_EQ(*page.next_cursor, page.events.back().id);
    EXPECT_EQ(page.events.front().id, "E0250");
  }
}

TEST_F(JournalTest, CursorWalksToTheEnd) {
  for (int i = 1; i <= 5; ++i) add(i);
  // A page filled exactly to its limit has no cursor: six rows are asked for and only five exist.
  auto page = profile::history::journal::list_events(conn_, EventsParams{.limit = 5});
  EXPECT_EQ(page.events.size(), 5u);
  EXPECT_EQ(page.next_cursor, std::nullopt);

  page = profile::history::journal::list_events(conn_, EventsParams{.limit = 4});
  ASSERT_EQ(page.next_cursor, "E0002");
  const auto rest = profile::history::journal::list_events(
      conn_, EventsParams{.cursor = page.next_cursor, .limit = 4});
  ASSERT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.events[0].id, "E0001");
  EXPECT_EQ(rest.next_cursor, std::nullopt);
}

TEST_F(JournalTest, Filters) {
  add(1, "set_value", kPresetA, "layer_height");
  add(2, "activate", kPresetA, "layer_height");
  add(3, "unset_value", kPresetB, "wall_loops");
  add(4, "set_value", kPresetB, "layer_height");
  using V = std::vector<std::string>;
  // E0002 is an activation, hidden unless include_activations is set.
  EXPECT_EQ(ids({}), (V{"E0004", "E0003", "E0001"}));
  EXPECT_EQ(ids({.include_activations = true}), (V{"E0004", "E0003", "E0002", "E0001"}));
  EXPECT_EQ(ids({.preset_ids = V{kPresetB}}), (V{"E0004", "E0003"}));
  // Upper-case input is written in the stored lower-case form.
  EXPECT_EQ(ids({.preset_ids = V{"0B7E2C1A-1111-4A2B-9C3D-000000000002"}}), (V{"E0004", "E0003"}));
  EXPECT_EQ(ids({.keys = V{"wall_loops"}}), (V{"E0003"}));
  EXPECT_EQ(ids({.ops = V{"set_value"}}), (V{"E0004", "E0001"}));
  // An empty list selects nothing, unlike a list that is not set.
  EXPECT_EQ(ids({.preset_ids = V{}}), V{});
  EXPECT_EQ(ids({.keys = V{}}), V{});
  EXPECT_EQ(ids({.ops = V{}}), V{});
  // E0003 happened exactly at this time: since keeps it and until leaves it out. E0002 is earlier
  // but is missing below because it is an activation.
  EXPECT_EQ(ids({.since = "2026-01-01T00:00:03Z"}), (V{"E0004", "E0003"}));
  EXPECT_EQ(ids({.until = "2026-01-01T00:00:03Z"}), (V{"E0001"}));
  // An unreadable time makes the comparison NULL, so the result is an empty page and not a
  // failure.
  EXPECT_EQ(ids({.since = "not a time"}), V{});
}

TEST_F(JournalTest, RowReading) {
  // The preset id is no UUID, so it reads as none while the rest of the row stays intact.
  add(1, "set_value", "not-a-uuid", "k", R"({"a":[1,2.5]})");
  const auto page = profile::history::journal::list_events(conn_, {});
  ASSERT_EQ(page.events.size(), 1u);
  const auto& e = page.events[0];
  EXPECT_EQ(e.preset_id, std::nullopt);
  EXPECT_EQ(e.client, "window");
  EXPECT_EQ(e.prev_value, std::nullopt);
  EXPECT_EQ(e.new_value, nlohmann::json::parse(R"({"a":[1,2.5]})"));

  // One unreadable value fails the whole page, although the first event is still good. Index 8 in
  // the message is new_value's place in the column list.
  add(2, "set_value", kPresetA, "k", "not json");
  try {
    profile::history::journal::list_events(conn_, {});
    ADD_FAILURE() << "no failure";
  } catch (const profile::ProfileFailure& e) {
    EXPECT_EQ(e.error().kind(), profile::ProfileError::Kind::Sqlite);
    EXPECT_EQ(e.rpc_code(), -32603);
    EXPECT_EQ(std::string(e.what()),
              "sqlite error: Conversion error from type Text at index: 8, expected ident at line 1 "
              "column 2");
  }
  // Without the table, preparing the statement already fails, and that failure must take the same
  // route through the wrapper.
  conn_.execute_batch("DROP TABLE profile_events");
  try {
    profile::history::journal::key_timeline(conn_, kPresetA, "k");
    ADD_FAILURE() << "no failure";
  } catch (const profile::ProfileFailure& e) {
    EXPECT_EQ(e.error().kind(), profile::ProfileError::Kind::Sqlite);
    EXPECT_EQ(std::string(e.what()), "sqlite error: no such table: profile_events");
  }
}

TEST_F(JournalTest, KeyTimelineOldestFirst) {
  // Three of the six events drop out: E0002 for its op, E0004 for its key and E0006 for its
  // preset.
  add(1, "set_value", kPresetA, "layer_height");
  add(2, "activate", kPresetA, "layer_height");
  add(3, "commit_overlay", kPresetA, "layer_height");
  add(4, "set_value", kPresetA, "wall_loops");
  add(5, "unset_value", kPresetA, "layer_height");
  add(6, "set_value", kPresetB, "layer_height");
  std::vector<std::string> got;
  for (const auto& e : profile::history::journal::key_timeline(conn_, kPresetA, "layer_height")) {
    got.push_back(e.id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"E0001", "E0003", "E0005"}));
}

TEST_F(JournalTest, EventTimestamps) {
  add(1);
  add(2);
  EXPECT_TRUE(profile::history::journal::event_timestamps(conn_, {}).empty());
  // The unknown id is simply absent from the map, with no empty entry and no failure.
  const auto ts = profile::history::journal::event_timestamps(conn_, {"E0002", "E9999"});
  EXPECT_EQ(ts, (std::map<std::string, std::string>{{"E0002", "2026-01-01T00:00:02Z"}}));
}

}  // namespace
