// RX517 records, as the router serves them over the profile store.
#include "dispatch/profile_families_testing.hpp"

namespace dispatch::profiles {
namespace {

using nlohmann::json;
using testing::outcome;

class StoreArms : public testing::ProfileFamiliesTest {};

TEST_F(StoreArms, Rx517CalibrationsAndTheirRefusals) {
  EXPECT_TRUE(ok("rx517.passport.get", json{{"machine_id", "m1"}}).is_null());
  json calibration = {{"schemaVersion", 1},
                      {"machineId", "m1"},
                      {"hardwareId", "h"},
                      {"nozzleMm", 1},
                      {"updatedBy", "ui"}};
  auto saved = ok("rx517.machine_calibration.save", json{{"calibration", calibration}});
  ASSERT_TRUE(saved["id"].is_string());
  EXPECT_TRUE(ok("rx517.machine_calibration.get_active",
                 json{{"machine_id", "m1"}, {"hardware_id", "h"}, {"nozzle_mm", 1.0}})
                  .is_null());
  EXPECT_EQ(ok("rx517.machine_calibration.activate", json{{"id", saved["id"]}}), saved);
  EXPECT_EQ(ok("rx517.machine_calibration.get_active",
               json{{"machine_id", "m1"}, {"hardware_id", "h"}, {"nozzle_mm", 1}}),
            saved);
  EXPECT_TRUE(ok("rx517.machine_calibration.activate", json{{"id", "none"}}).is_null());
  EXPECT_EQ(ok("rx517.material_calibration.list", json{{"machine_id", 7}}), json::array());

  struct Case {
    const char* method;
    json params;
    std::string outcome;
  } cases[] = {
      {"rx517.passport.save",
       json{{"passport", {{"schemaVersion", 3}, {"machineId", "m"}, {"updatedBy", "u"}}}},
       "-32603 other: unsupported RX517 schemaVersion 3"},
      {"rx517.passport.save", json::object(), "-32603 internal: missing passport"},
      {"rx517.machine_calibration.get_active",
       json{{"machine_id", "m1"}, {"hardware_id", 5}, {"nozzle_mm", 0.4}},
       "-32603 internal: missing hardware_id"},
      {"rx517.machine_calibration.get_active",
       json{{"machine_id", "m1"}, {"hardware_id", "h"}, {"nozzle_mm", "0.4"}},
       "-32603 internal: missing nozzle_mm"},
      {"rx517.passport.delete", json::object(),
       "-32603 internal: unknown method: rx517.passport.delete"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(c.method, c.params)), c.outcome) << c.method;
}

TEST_F(StoreArms, Rx517MaterialCalibrationsSaveActivateAndRefuse) {
  json calibration = {{"schemaVersion", 1}, {"machineId", "m"}, {"materialId", "pla"},
                      {"hardwareId", "h"},  {"nozzleMm", 0.4},  {"materialPhysicsVersion", "1"},
                      {"updatedBy", "ui"}};
  const json key = {
      {"machine_id", "m"}, {"material_id", "pla"}, {"hardware_id", "h"}, {"nozzle_mm", 0.4}};
  auto saved = ok("rx517.material_calibration.save", json{{"calibration", calibration}});
  ASSERT_TRUE(saved["id"].is_string());
  EXPECT_EQ(ok("rx517.material_calibration.get", json{{"id", saved["id"]}}), saved);
  EXPECT_TRUE(ok("rx517.material_calibration.get_active", key).is_null());
  EXPECT_EQ(ok("rx517.material_calibration.activate", json{{"id", saved["id"]}}), saved);
  EXPECT_EQ(ok("rx517.material_calibration.get_active", key), saved);
  EXPECT_EQ(ok("rx517.material_calibration.list", json{{"machine_id", "m"}}), json::array({saved}));
  EXPECT_TRUE(ok("rx517.material_calibration.get", json{{"id", "none"}}).is_null());

  struct Case {
    const char* method;
    std::string outcome;
  } cases[] = {
      {"rx517.material_calibration.get", "-32603 internal: missing id"},
      {"rx517.material_calibration.activate", "-32603 internal: missing id"},
      {"rx517.material_calibration.save", "-32603 internal: missing calibration"},
      {"rx517.material_calibration.get_active", "-32603 internal: missing machine_id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call(c.method, json::object())), c.outcome) << c.method;
  }
}

}  // namespace
}  // namespace dispatch::profiles
