/*
 * Runs the event log against a database in a temporary directory, a new one for each test that
 * needs storage. The tests append events, then compare the returned values with the columns read
 * back through row, so they cover what was stored as well as what was reported. They check the
 * chain links, attribution, number text, reason cutting, failure handling and the counting in
 * key_touches.
 */
#include "profile/presets/event_log.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "profile/profile_testing.hpp"

namespace {

using namespace profile::testing;
using profile::presets::ProfileEvent;
using profile::presets::ProfileEventOp;

// A fixed key of bytes 0 to 31. Appending and checking must use the same one, as another key would
// give other HMACs.
profile::presets::EventHmacKey key() {
  profile::presets::EventHmacKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

struct Row {
  std::string actor;
  std::optional<std::string> client, new_value, reason;
  std::vector<std::uint8_t> prev, mac;
};

// Queries the columns directly instead of using recent, which does not return the actor, client,
// value, reason or link.
Row row(db::Connection& conn, const std::string& id) {
  return conn
      .prepare(
          "SELECT actor, client, new_value, reason, prev_hmac, row_hmac FROM "
          "profile_events WHERE id = ?1")
      .query_row(
          [](const db::Row& r) {
            return Row{r.text(0),     r.opt_text(1), r.opt_text(2),
                       r.opt_text(3), r.blob(4),     r.blob(5)};
          },
          id);
}

TEST(EventLog, RowsChainAndVerify) {
  db::testing::TempDir dir;
  auto conn = open_db(dir.path());
  ProfileEvent e;
  e.key = "layer_height";
  e.new_value = 0.2;
  auto first = profile::presets::event_log::append(conn, key(), e, nullptr);
  ASSERT_TRUE(first) << first.error().text();
  auto second = profile::presets::event_log::append(conn, key(), e, nullptr);
  ASSERT_TRUE(second);
  // The first row links to 32 zero bytes and the second to the first row's HMAC.
  EXPECT_EQ(first->prev_hmac, profile::presets::Hmac{});
  EXPECT_EQ(second->prev_hmac, first->row_hmac);
  EXPECT_LT(first->id, second->id);
  EXPECT_TRUE(first->ts.ends_with("+00:00"));

  // Recomputing from the stored row gives the stored HMAC: the chain can be checked.
  auto r = row(conn, second->id);
  EXPECT_EQ(r.client, std::nullopt);
  // The actor and client are passed as append recorded them: with no client given, "user" is kept
  // and the client key is absent from the text.
  std::string canonical = profile::presets::event_log::canonical_row(second->id, second->ts, "user",
                                                                     std::nullopt, e, std::nullopt);
  EXPECT_EQ(profile::presets::event_log::row_hmac(key(), first->row_hmac, canonical),
            second->row_hmac);
  EXPECT_EQ(std::vector<std::uint8_t>(second->row_hmac.begin(), second->row_hmac.end()), r.mac);
  EXPECT_EQ(canonical.find("\"client\""), std::string::npos);

  auto recent = profile::presets::event_log::recent(conn, 10);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].id, second->id);
}

TEST(EventLog, AttributionValuesAndReasons) {
  db::testing::TempDir dir;
  auto conn = open_db(dir.path());
  profile::EditClient mcp{core::ClientKind::Mcp};
  profile::EditClient ui{core::ClientKind::Ui};

  struct Case {
    record::SettingValue value;
    std::string stored;
  };
  // 3 and 3.0 must keep different text, since verify_chain parses the column and hashes the value
  // again. NaN is stored as the text null, not as an SQL NULL.
  const Case cases[] = {{0.2, "0.2"},    {3, "3"},           {3.0, "3.0"},
                        {1e16, "1e+16"}, {0.000001, "1e-6"}, {std::nan(""), "null"}};
  for (const auto& c : cases) {
    ProfileEvent e;
    e.new_value = c.value;
    auto a = profile::presets::event_log::append(conn, key(), e, &mcp);
    ASSERT_TRUE(a);
    auto r = row(conn, a->id);
    EXPECT_EQ(r.new_value, c.stored);
    // The event's default actor is "user", which append turns into "ai" for this client.
    EXPECT_EQ(r.actor, "ai");
    EXPECT_EQ(r.client, "mcp");
  }

  ProfileEvent system;
  system.actor = "system";
  // Exactly at the limit, so the reason is stored whole; the actor "system" is also kept despite
  // the MCP client.
  system.reason = std::string(4096, 'r');
  auto kept = profile::presets::event_log::append(conn, key(), system, &mcp);
  EXPECT_EQ(row(conn, kept->id).actor, "system");
  EXPECT_EQ(row(conn, kept->id).reason->size(), 4096u);

  // 4075 + 2 + 20 = 4097 bytes, one over the limit. The two-byte character covers bytes 4075 and
  // 4076 counted from zero, so a cut after 4076 bytes would split it; it is dropped, leaving 4075
  // plus the 14-byte marker.
  system.reason = std::string(4075, 'r') + "\xC3\xA9" + std::string(20, 'r');  // é across 4076
  auto cut = profile::presets::event_log::append(conn, key(), system, &ui);
  auto reason = *row(conn, cut->id).reason;
  EXPECT_TRUE(reason.ends_with("\xE2\x80\xA6[truncated]"));
  EXPECT_EQ(reason.size(), 4075u + 14u);
  EXPECT_EQ(row(conn, cut->id).client, "window");

  // With one-byte characters nothing is lost at the cut: 4076 + 14 = 4090.
  system.reason = std::string(4097, 'r');
  auto plain = profile::presets::event_log::append(conn, key(), system, nullptr);
  EXPECT_EQ(row(conn, plain->id).reason->size(), 4090u);

  // The whole chain recomputes from the stored columns; an edited row breaks it there.
  EXPECT_EQ(profile::presets::event_log::verify_chain(conn, key()).value(), 9u);
  // Only the column changes, not the HMAC, so the recomputed one differs. The edited row is the
  // newest, and the error must name it and not an earlier row.
  conn.execute("UPDATE profile_events SET new_value = '0.3' WHERE id = ?1", plain->id);
  EXPECT_EQ(profile::presets::event_log::verify_chain(conn, key()).error().text(),
            "HMAC chain broken at row " + plain->id);
}

TEST(EventLog, UnknownActorFailsAndAnUnreadableHeadFailsTheAppend) {
  db::testing::TempDir dir;
  auto conn = open_db(dir.path());
  ProfileEvent e;
  // append does not check the actor itself; the insert is what fails, and it must come back as an
  // Sqlite error.
  e.actor = "robot";
  auto bad = profile::presets::event_log::append(conn, key(), e, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), profile::ProfileError::Kind::Sqlite);

  // Reading the chain head is refused while inserting is not: the append must fail rather than
  // start a second chain at zeros and report success. (A fresh connection: the authorizer acts
  // when a statement is prepared.)
  auto fresh = open_db(dir.path());
  sqlite3_set_authorizer(
      fresh.raw(),
      [](void*, int action, const char* table, const char* column, const char*, const char*) {
        // Denies reads of the row_hmac column only. The insert names that column too, but writing
        // it is not a read, so only the head query is refused.
        bool head = action == SQLITE_READ && table != nullptr && column != nullptr &&
                    std::string_view(table) == "profile_events" &&
                    std::string_view(column) == "row_hmac";
        return head ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  e.actor = "user";
  auto r = profile::presets::event_log::append(fresh, key(), e, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), profile::ProfileError::Kind::Sqlite);
  // Counted through the first connection, which has no authorizer. Zero rows shows that neither
  // the unknown actor nor the refused head left anything behind.
  EXPECT_EQ(conn.prepare("SELECT COUNT(*) FROM profile_events").query_row([](const db::Row& row) {
    return row.i64(0);
  }),
            0);
}

TEST(EventLog, KeyTouchesCountOnePerPresetAndBucket) {
  db::testing::TempDir dir;
  auto conn = open_db(dir.path());
  auto a = id("11111111-2222-4333-8444-555555555555");
  auto b = id("21111111-2222-4333-8444-555555555555");
  // Three edits on preset a share one 60-minute bucket and count once, and the one on b counts
  // once more, which gives the 2 touches expected below.
  for (auto preset : {a, a, a, b}) {
    ProfileEvent e;
    e.preset_id = preset;
    e.key = "layer_height";
    ASSERT_TRUE(profile::presets::event_log::append(conn, key(), e, nullptr));
  }
  ProfileEvent reverted;
  reverted.key = "wall_loops";
  // The reason alone keeps this event out of the count: its op, actor and key would otherwise
  // qualify, and wall_loops would appear as a second entry.
  reverted.reason = "revert:x";
  ASSERT_TRUE(profile::presets::event_log::append(conn, key(), reverted, nullptr));
  auto touches = profile::presets::event_log::key_touches(conn, 1, 60);
  ASSERT_TRUE(touches);
  ASSERT_EQ(touches->size(), 1u);
  EXPECT_EQ((*touches)[0].key, "layer_height");
  EXPECT_EQ((*touches)[0].touches, 2u);
}

TEST(EventLog, ValueChangeRule) {
  using profile::presets::event_log::is_value_change;
  EXPECT_FALSE(is_value_change("set_value", std::string("inherits_id")));
  EXPECT_FALSE(is_value_change("set_value", std::string("filament_catalog_key")));
  EXPECT_TRUE(is_value_change("commit_overlay", std::string("layer_height")));
  // No key at all passes, while an op outside the three fails whatever its key is.
  EXPECT_TRUE(is_value_change("unset_value", std::nullopt));
  EXPECT_FALSE(is_value_change("rename", std::string("layer_height")));
}

}  // namespace
