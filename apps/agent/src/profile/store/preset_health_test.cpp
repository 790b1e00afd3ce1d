/*
 * Checks the health counters against a test database from both sides. Some tests insert a row
 * directly through put and read it back with get, which also allows broken texts that
 * record_outcome would not write. Others go through record_outcome first, so the upsert and the
 * reading are tested together.
 */
#include "profile/store/preset_health.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/db_testing.hpp"

namespace {

using profile::store::preset_health::get;

// Dereferenced at once, so the literal must be a valid UUID.
const record::Uuid kPreset = *record::Uuid::parse("3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11");

class PresetHealthRead : public db::testing::DbTest {
 protected:
  // A plain insert, so it works once per test for the preset. A null `last` is stored as NULL, and
  // the columns not named are left to the table.
  void put(std::int64_t total, std::int64_t ok, std::string_view modes, const char* last) {
    conn_.execute(
        "INSERT INTO validation_state (preset_id, prints_total, prints_succeeded, "
        "failure_modes_seen, last_validated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        kPreset.to_string(), total, ok, std::string(modes),
        last ? std::optional<std::string>(last) : std::nullopt);
  }
};

TEST_F(PresetHealthRead, NoCountersYetReadsAsNothingRecorded) {
  auto health = get(conn_, kPreset);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->prints_total, 0u);
  EXPECT_EQ(health->prints_succeeded, 0u);
  // NaN must be tested with isnan, as it compares unequal even to itself.
  EXPECT_TRUE(std::isnan(health->success_rate));
  EXPECT_EQ(health->common_failure_mode, std::nullopt);
  EXPECT_EQ(health->last_print_at, std::nullopt);
}

TEST_F(PresetHealthRead, RateModeAndLastPrintComeFromTheCounters) {
  // By sorted key, "blob" is skipped, nozzle_clog takes the lead with 2, stringing only equals it
  // and warping has 1.
  put(4, 3, R"({"warping":1,"stringing":2,"blob":"x","nozzle_clog":2})", "2026-12-01T10:00:00Z");
  auto health = get(conn_, kPreset);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->prints_total, 4u);
  EXPECT_EQ(health->prints_succeeded, 3u);
  EXPECT_DOUBLE_EQ(health->success_rate, 0.75);
  // Equal counts: the first by name wins; a counter that is not a number is ignored.
  EXPECT_EQ(health->common_failure_mode, "nozzle_clog");
  EXPECT_EQ(health->last_print_at, "2026-12-01T10:00:00Z");
}

TEST_F(PresetHealthRead, BrokenModesTextGivesNoMode) {
  put(2, 0, "not json", nullptr);
  auto health = get(conn_, kPreset);
  ASSERT_TRUE(health);
  // Two prints without a success give a real 0.0, not the NaN of an empty record.
  EXPECT_DOUBLE_EQ(health->success_rate, 0.0);
  EXPECT_EQ(health->common_failure_mode, std::nullopt);
}

// One success and three failures, the last without a mode, cover both the first insert and the
// later updates.
TEST_F(PresetHealthRead, OutcomesCountTowardsTheHealth) {
  using profile::store::preset_health::record_outcome;
  ASSERT_TRUE(record_outcome(conn_, kPreset, true, std::nullopt, "job-1", "2026-12-01T10:00:00Z"));
  ASSERT_TRUE(record_outcome(conn_, kPreset, false, "warping", "job-2", "2026-12-02T10:00:00Z"));
  ASSERT_TRUE(record_outcome(conn_, kPreset, false, "warping", "job-3", "2026-12-03T10:00:00Z"));
  ASSERT_TRUE(record_outcome(conn_, kPreset, false, std::nullopt, "job-4", "2026-12-04T10:00:00Z"));
  auto health = get(conn_, kPreset);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->prints_total, 4u);
  EXPECT_EQ(health->prints_succeeded, 1u);
  EXPECT_EQ(health->common_failure_mode, "warping");
  EXPECT_EQ(health->last_print_at, "2026-12-04T10:00:00Z");
  auto row = conn_
                 .prepare_cached(
                     "SELECT prints_failed, last_print_job_id, failure_modes_seen "
                     "FROM validation_state WHERE preset_id = ?1")
                 .query_optional(
                     [](const db::Row& r) {
                       return std::to_string(r.i64(0)) + " " + r.text(1) + " " + r.text(2);
                     },
                     kPreset.to_string());
  // Three failures are counted but only two named a mode, so the last outcome leaves the modes
  // text alone while it still moves the job id on.
  EXPECT_EQ(row, "3 job-4 {\"warping\":2}");
}

// Broken counters are started afresh rather than failing the print's record.
TEST_F(PresetHealthRead, BrokenModesTextIsCountedAfresh) {
  put(2, 0, "not json", nullptr);
  ASSERT_TRUE(profile::store::preset_health::record_outcome(conn_, kPreset, false, "blob", "job-9",
                                                            "2026-12-05T10:00:00Z"));
  auto health = get(conn_, kPreset);
  ASSERT_TRUE(health);
  // The stored total of 2 survives and grows to 3; only the unreadable modes text is replaced.
  EXPECT_EQ(health->prints_total, 3u);
  EXPECT_EQ(health->common_failure_mode, "blob");
}

}  // namespace
