/*
 * Runs the calibration functions against a real database in a temporary directory, a new one for
 * each test. The RX517 tests follow a payload from its key checks through saving and activation to
 * lookup, and look into the tables with direct SQL where the interface does not show the stored
 * form. The last test covers the physical calibration rows of calibration.hpp on the same fixture.
 */
#include "profile/calibration/rx517.hpp"

#include <gtest/gtest.h>

#include "profile/calibration/calibration.hpp"
#include "profile/profile_testing.hpp"
#include "record/json.hpp"

namespace {

using namespace profile::calibration::rx517;
using record::Value;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Value value_of(std::string_view text) { return *record::parse(text); }

class Rx517Test : public ::testing::Test {
 protected:
  // Declared before db_ because members are built in order and destroyed in reverse: the directory
  // exists before the database opens and outlives it.
  db::testing::TempDir dir_;
  db::Db db_ = profile::testing::open_db(dir_.path());
  db::Connection& conn() { return db_; }
};

// Several payloads lack more than one key, so the expected text also fixes which check comes
// first: {"schemaVersion": 0} has no machineId either, yet the version is reported.
TEST_F(Rx517Test, PayloadKeysAreCheckedInOrder) {
  struct Case {
    const char* payload;
    const char* text;
  };
  const Case cases[] = {
      {R"({"schemaVersion": 3, "machineId": "m", "hardwareId": "h", "nozzleMm": 0.4, "updatedBy": "u"})",
       "other: unsupported RX517 schemaVersion 3"},
      {R"({"schemaVersion": 0})", "other: unsupported RX517 schemaVersion 0"},
      {R"({"schemaVersion": 2.0})", "other: missing schemaVersion"},
      {R"({"schemaVersion": "2"})", "other: missing schemaVersion"},
      {R"([1, 2])", "other: missing schemaVersion"},
      {R"({"schemaVersion": 2, "machineId": "m", "hardwareId": "h", "nozzleMm": "0.4"})",
       "other: missing nozzleMm"},
      {R"({"schemaVersion": 1, "hardwareId": "h"})", "other: missing machineId"},
  };
  for (const auto& c : cases) {
    auto r = save_machine_calibration(conn(), value_of(c.payload));
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().text(), c.text) << c.payload;
  }
  // None of the refused payloads may have left a row behind.
  EXPECT_EQ(conn()
                .prepare("SELECT COUNT(*) FROM rx517_machine_calibration")
                .query_row([](const db::Row& r) { return r.i64(0); }),
            0);
}

// Follows two rows of the same tuple, then a passport saved twice.
TEST_F(Rx517Test, SaveActivateAndMoveTheMark) {
  const auto payload = value_of(
      R"({"schemaVersion": 2, "machineId": "m", "hardwareId": "h", "nozzleMm": 1, "updatedBy": "u", "k": [1]})");
  // The payload has no id, so the two saves make two rows with different UUIDs.
  auto a = save_machine_calibration(conn(), payload);
  auto b = save_machine_calibration(conn(), payload);
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  const auto a_id = (*a)["id"].get<std::string>();
  const auto b_id = (*b)["id"].get<std::string>();
  EXPECT_NE(a_id, b_id);
  EXPECT_EQ(a_id.size(), 36u);
  // The stored payload is the one received; reads attach the row id.
  EXPECT_EQ(
      conn()
          .prepare("SELECT payload_json, nozzle_mm FROM rx517_machine_calibration WHERE id = ?1")
          .query_row([](const db::Row& r) { return r.text(0) + "|" + std::to_string(r.f64(1)); },
                     a_id),
      R"({"hardwareId":"h","k":[1],"machineId":"m","nozzleMm":1,"schemaVersion":2,"updatedBy":"u"}|1.000000)");

  // The star unwraps the expected, so the check is on the optional inside: the call succeeded and
  // found no active row.
  EXPECT_FALSE(*active_machine_calibration(conn(), "m", "h", 1.0));
  ASSERT_TRUE(*activate_machine_calibration(conn(), a_id));
  // Activating the second row must take the mark from the first, as both have the tuple (m, h, 1).
  ASSERT_TRUE(*activate_machine_calibration(conn(), b_id));
  auto active = active_machine_calibration(conn(), "m", "h", 1.0);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((**active)["id"], b_id);
  EXPECT_FALSE(*activate_machine_calibration(conn(), "no-such-id"));
  // The nozzle is matched exactly, so a difference of 0.0000001 finds nothing.
  EXPECT_FALSE(*active_machine_calibration(conn(), "m", "h", 1.0000001));

  // A re-save of a returned payload updates its row and keeps it active.
  auto again = save_machine_calibration(conn(), **active);
  ASSERT_TRUE(again);
  EXPECT_EQ((**active_machine_calibration(conn(), "m", "h", 1.0))["id"], b_id);

  auto passport = value_of(R"({"schemaVersion": 1, "machineId": "m", "updatedBy": "u1"})");
  ASSERT_TRUE(save_machine_passport(conn(), passport));
  // The same machineId with another author must update the passport row, not add one; the count
  // below checks this.
  passport["updatedBy"] = "u2";
  ASSERT_TRUE(save_machine_passport(conn(), passport));
  EXPECT_EQ((**get_machine_passport(conn(), "m"))["updatedBy"], "u2");
  auto times = conn()
                   .prepare("SELECT created_at, updated_at, COUNT(*) FROM rx517_machine_passport")
                   .query_row([](const db::Row& r) {
                     return std::pair{r.text(0), r.i64(2)};
                   });
  EXPECT_EQ(times.second, 1);
  // The last six characters are the offset, written in numbers rather than as "Z".
  EXPECT_EQ(times.first.substr(times.first.size() - 6), "+00:00");
}

TEST_F(Rx517Test, MaterialListFiltersAndActivation) {
  // The numeric id 5 is not usable as a row id, so the result must carry a generated string
  // instead.
  auto m1 = save_material_calibration(
      conn(),
      value_of(
          R"({"schemaVersion": 1, "machineId": "m", "materialId": "pla", "hardwareId": "h", "nozzleMm": 0.4, "materialPhysicsVersion": "1", "updatedBy": "u", "id": 5})"));
  auto m2 = save_material_calibration(
      conn(),
      value_of(
          R"({"schemaVersion": 1, "machineId": "m", "materialId": "petg", "hardwareId": "h", "nozzleMm": 0.6, "materialPhysicsVersion": "1", "updatedBy": "u", "id": "mine"})"));
  ASSERT_TRUE(m1 && m2) << (m1 ? m2.error().text() : m1.error().text());
  EXPECT_TRUE((*m1)["id"].is_string());
  EXPECT_EQ((*m2)["id"], "mine");
  EXPECT_EQ(
      list_material_calibrations(conn(), std::nullopt, std::nullopt, std::nullopt, std::nullopt)
          ->size(),
      2u);
  // Only the nozzle filter is set; of the 0.4 and 0.6 rows it leaves the second.
  auto by_nozzle =
      list_material_calibrations(conn(), std::nullopt, std::nullopt, std::nullopt, 0.6);
  ASSERT_EQ(by_nozzle->size(), 1u);
  EXPECT_EQ(by_nozzle->front()["id"], "mine");
  ASSERT_TRUE(*activate_material_calibration(conn(), "mine"));
  EXPECT_EQ((**active_material_calibration(conn(), "m", "petg", "h", 0.6))["id"], "mine");
  EXPECT_EQ((**get_material_calibration(conn(), "mine"))["materialId"], "petg");
}

// A physical row is identified by printer, key and slot. The second call repeats the first one's
// three and replaces its value, so p1 ends with two rows, for slots 0 and 1.
TEST_F(Rx517Test, PhysicalCalibrationRows) {
  using namespace profile::calibration;
  ASSERT_TRUE(upsert_physical(conn(), "p1", "nozzle_diameter", 0, record::SettingValue(0.4), "a",
                              std::string("w1")));
  ASSERT_TRUE(upsert_physical(conn(), "p1", "nozzle_diameter", 0, record::SettingValue(0.6), "b",
                              std::nullopt));
  ASSERT_TRUE(upsert_physical(conn(), "p1", "nozzle_diameter", 1, record::SettingValue(0.4), "b",
                              std::nullopt));
  ASSERT_TRUE(upsert_physical(conn(), "p2", "nozzle_diameter", 0, record::SettingValue(0.4), "b",
                              std::nullopt));
  auto rows = list_physical(conn(), "p1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().value, record::SettingValue(0.6));
  EXPECT_EQ(rows->front().measured_by, "b");
  // The replacing call gave no wizard run, and that clears the "w1" stored before.
  EXPECT_FALSE(rows->front().wizard_run_id);
  EXPECT_EQ(rows->front().measured_at.substr(rows->front().measured_at.size() - 6), "+00:00");
  // Without a slot the delete covers all slots of the key, here both rows of p1, and leaves p2
  // alone.
  ASSERT_TRUE(delete_physical(conn(), "p1", std::string("nozzle_diameter"), std::nullopt));
  EXPECT_TRUE(list_physical(conn(), "p1")->empty());
  EXPECT_EQ(list_physical(conn(), "p2")->size(), 1u);
  // Puts a value that is not JSON in the column, to check that reading it gives an error of kind
  // Sqlite.
  conn().execute("UPDATE physical_calibration SET value = 'not json'");
  EXPECT_EQ(list_physical(conn(), "p2").error().kind(), profile::ProfileError::Kind::Sqlite);
}

}  // namespace
