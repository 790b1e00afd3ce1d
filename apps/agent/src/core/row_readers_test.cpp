#include "core/row_readers.hpp"

#include <gtest/gtest.h>

#include "core/db_testing.hpp"

namespace {

using db::rows::BindingOrigin;

constexpr const char* kUuid = "0B7E2C1A-1111-4A2B-9C3D-00000000000A";
constexpr const char* kUuidLower = "0b7e2c1a-1111-4a2b-9c3d-00000000000a";

class RowReadersTest : public db::testing::DbTest {};

TEST_F(RowReadersTest, EmptyTablesListEmpty) {
  EXPECT_TRUE(db::rows::active_slots(conn_).empty());
  EXPECT_TRUE(db::rows::active_spools(conn_).empty());
  EXPECT_TRUE(db::rows::installed_bundles(conn_).empty());
  EXPECT_TRUE(db::rows::physical_calibration(conn_, "p").empty());
  EXPECT_EQ(db::rows::active_set_row(conn_).has_value(), false);
}

TEST_F(RowReadersTest, SlotsAndSpoolsReadIdsLenientlyAndOriginsExactly) {
  conn_.execute_batch(fmt::format(
      "INSERT INTO active_set_slots (slot_idx, extruder_preset_id, filament_preset_id, "
      "binding_origin) VALUES (0, 'not-a-uuid', '{}', 'User'), (1, NULL, NULL, 'user'), "
      "(2, NULL, NULL, 'auto_from_machine');"
      "INSERT INTO active_set_spools (spool_idx, filament_preset_id, head_idx, machine_slot, "
      "binding_origin) VALUES (0, 'x', 1, 'A1', 'vendor_default');",
      kUuid));
  const auto slots = db::rows::active_slots(conn_);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0],
            (db::rows::ActiveSlotRow{0, std::nullopt, kUuidLower, BindingOrigin::VendorDefault}));
  EXPECT_EQ(slots[1].binding_origin, BindingOrigin::User);
  EXPECT_EQ(slots[2].binding_origin, BindingOrigin::AutoFromMachine);
  EXPECT_EQ(db::rows::active_spools(conn_).at(0),
            (db::rows::ActiveSpoolRow{0, std::nullopt, 1, "A1", BindingOrigin::VendorDefault}));
  EXPECT_EQ(db::rows::spools_of_head(conn_, 1).size(), 1u);
  EXPECT_TRUE(db::rows::spools_of_head(conn_, 0).empty());
}

TEST_F(RowReadersTest, ActiveSetRowIsStrictAboutPresetIds) {
  conn_.execute("INSERT INTO active_set (id, machine_preset_id, activated_at) VALUES (1, ?1, 't')",
                kUuid);
  EXPECT_EQ(db::rows::active_set_row(conn_)->machine_preset_id, kUuidLower);
  conn_.execute("UPDATE active_set SET process_preset_id = 'nope'");
  EXPECT_THROW(db::rows::active_set_row(conn_), db::rows::UuidError);
}

TEST_F(RowReadersTest, PhysicalCalibrationValueIsJson) {
  const std::string insert =
      "INSERT INTO physical_calibration (printer_id, key, slot_idx, value, measured_at, "
      "measured_by) VALUES ('p', ?1, ?2, ?3, 't', 'u')";
  conn_.execute(insert, "b", 0, "1.5");
  conn_.execute(insert, "a", 1, "[1,2]");
  const auto rows = db::rows::physical_calibration(conn_, "p");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "a");
  EXPECT_EQ(rows[1].value, nlohmann::json(1.5));
  conn_.execute(insert, "c", 0, "abc");
  EXPECT_THROW(db::rows::physical_calibration(conn_, "p"), db::SqliteError);
  conn_.execute("DELETE FROM physical_calibration WHERE key = 'c'");
  conn_.execute(insert, "d", 5000000000, "1");
  EXPECT_THROW(db::rows::physical_calibration(conn_, "p"), db::SqliteError);
}

TEST_F(RowReadersTest, PassportOutboxIsCappedAndOrdered) {
  conn_.execute_batch(
      "CREATE TABLE serial_print_outbox (job_id TEXT, sequence INTEGER, run_id TEXT, body TEXT)");
  for (int i = 0; i < 130; ++i) {
    conn_.execute("INSERT INTO serial_print_outbox VALUES (?1, ?2, 'r', 'b')",
                  i % 2 ? "job-b" : "job-a", 200 - i);
  }
  const auto rows = db::rows::passport_outbox(conn_);
  ASSERT_EQ(rows.size(), 128u);
  EXPECT_EQ(rows.front().job_id, "job-a");
  EXPECT_LT(rows[0].sequence, rows[1].sequence);
}

TEST_F(RowReadersTest, ReleasingTheApplyLockFreesTheRow) {
  auto shared = db::shared(db::open(db_path(), {}));
  shared->lock()->execute("UPDATE apply_lock SET held_by = 'bundle', acquired_at = 't'");
  db::rows::release_apply_lock(*shared);
  db::rows::release_apply_lock(*shared);  // already free: unchanged, nothing reported
  const auto held = shared->lock()
                        ->prepare(
                            "SELECT COUNT(*) FROM apply_lock WHERE held_by IS "
                            "NULL AND acquired_at IS NULL")
                        .query_row([](const db::Row& r) { return r.i64(0); });
  EXPECT_EQ(held, 1);
}

TEST(RowReadersDigests, MissingFilesAreSkippedOtherFailuresFail) {
  db::testing::TempDir dir;
  const auto abc = dir.path() / "abc.txt";
  std::FILE* f = std::fopen(abc.c_str(), "wb");
  std::fputs("abc", f);
  std::fclose(f);
  const auto digests = db::rows::file_digests({dir.path() / "gone.stl", abc});
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].first, 1u);
  EXPECT_EQ(digests[0].second, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A folder opens but cannot be read as a file.
  EXPECT_THROW(db::rows::file_digests({dir.path()}), std::exception);
}

TEST(RowReadersUuid, Forms) {
  EXPECT_EQ(db::rows::parse_uuid(kUuid), kUuidLower);
  EXPECT_EQ(db::rows::parse_uuid("0b7e2c1a11114a2b9c3d00000000000a"), kUuidLower);
  EXPECT_EQ(db::rows::parse_uuid(std::string("{") + kUuidLower + "}"), kUuidLower);
  EXPECT_EQ(db::rows::parse_uuid("0b7e2c1a-1111-4a2b-9c3d-00000000000g"), std::nullopt);
  EXPECT_EQ(db::rows::parse_uuid(""), std::nullopt);
}

}  // namespace
