/*
 * Opens database files in a temporary folder with the profile seeders, then checks both the rows
 * and the log messages left behind. The cases are a fresh file, a file that already holds slots,
 * and a file whose slot table cannot be read. The last two are first opened with empty seeders,
 * which gives them the tables without running the profile seeds.
 */
#include "profile/store/schema_seeders.hpp"

#include <gtest/gtest.h>

#include "core/db_testing.hpp"

namespace {

using db::testing::LogCapture;
using db::testing::TempDir;

// Reads the first column of the first row as an integer, so it serves a plain column such as
// spool_count as well as COUNT(*).
std::int64_t count(db::Connection& conn, std::string_view sql) {
  return conn.prepare(sql).query_row([](const db::Row& r) { return r.i64(0); });
}

TEST(SchemaSeeders, FreshFileIsSeededAndASecondStartChangesNothingItShouldNot) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  // Created before the first open, because the seeds log while db::open runs.
  LogCapture log;
  {
    auto conn = db::open(path, profile::store::schema_seeders());
    EXPECT_EQ(count(conn,
                    "SELECT COUNT(*) FROM filament_catalog WHERE source = 'system' AND "
                    "revision = 1"),
              9);
    EXPECT_EQ(count(conn,
                    "SELECT COUNT(*) FROM active_set_spools WHERE spool_idx = 0 AND "
                    "head_idx = 0 AND filament_preset_id IS NULL AND machine_slot IS NULL "
                    "AND binding_origin = 'vendor_default'"),
              1);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM active_set_spools"), 1);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM apply_lock WHERE held_by IS NULL"), 1);
  }
  auto spools = log.with_message("active_set: катушки заведены по слотам");
  // ASSERT rather than EXPECT: with an empty list, spools[0] below would be out of range.
  ASSERT_EQ(spools.size(), 1u);
  EXPECT_EQ(spools[0]["seeded"], 1);
  auto catalog = log.with_message("filament catalog: bundled seed applied");
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0]["seeded"], 9);

  // The start-up opens the file a second time for the preset store, and again at every start.
  for (int start = 0; start < 2; ++start) {
    auto conn = db::open(path, profile::store::schema_seeders());
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM filament_catalog"), 9);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM active_set_spools"), 1);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM apply_lock"), 1);
  }
  // The capture spans all three opens. The spool message appears once, from the first, while the
  // catalog message comes with each open (1 + 2 = 3) although the row count stays at 9.
  EXPECT_EQ(log.with_message("active_set: катушки заведены по слотам").size(), 1u);
  EXPECT_EQ(log.with_message("filament catalog: bundled seed applied").size(), 3u);
  EXPECT_TRUE(log.with_message("filament catalog: bundled seed failed (continuing)").empty());
}

TEST(SchemaSeeders, SpoolsFollowTheSlotsOfAnOlderFile) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  {
    auto conn = db::open(path, {});
    conn.execute("INSERT INTO active_set (id, extruder_count, activated_at) VALUES (1, 2, 't')");
    conn.execute_batch(
        "INSERT INTO active_set_slots (slot_idx, filament_preset_id, binding_origin) VALUES "
        "(0, 'f0', 'user'), (1, NULL, 'auto_from_machine');");
  }
  auto conn = db::open(path, profile::store::schema_seeders());
  const auto spools =
      conn.prepare(
              "SELECT spool_idx, head_idx, COALESCE(filament_preset_id, '-'), "
              "binding_origin FROM active_set_spools ORDER BY spool_idx")
          .query_map([](const db::Row& r) {
            return fmt::format("{}/{}/{}/{}", r.i64(0), r.i64(1), r.text(2), r.text(3));
          });
  // The slot index becomes both spool and head index: slot 1, with no preset, gives
  // "1/1/-/auto_from_machine", the dash standing for NULL through COALESCE.
  EXPECT_EQ(spools, (std::vector<std::string>{"0/0/f0/user", "1/1/-/auto_from_machine"}));
  EXPECT_EQ(count(conn, "SELECT spool_count FROM active_set WHERE id = 1"), 2);
}

TEST(SchemaSeeders, FailingSpoolSeedStillSeedsTheCatalog) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  {
    auto conn = db::open(path, {});
    // The slot table is unreadable: a view of the wrong shape stands where the table was.
    conn.execute_batch(
        "DROP TABLE active_set_slots; CREATE VIEW active_set_slots AS SELECT 1 AS x;");
  }
  LogCapture log;
  // The open itself must survive the failed spool seed: the failure is logged once, no spool is
  // stored, and the 9 catalog rows still arrive.
  auto conn = db::open(path, profile::store::schema_seeders());
  EXPECT_EQ(log.with_message("active_set: посев катушек не удался").size(), 1u);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM active_set_spools"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM filament_catalog"), 9);
}

}  // namespace
