/*
 * Pins the written text of default-built records: sorted keys, unset optionals left out, plain
 * fields written even at zero.
 */
#include "profile/resolve/records.hpp"

#include <gtest/gtest.h>

#include "profile/profile_testing.hpp"

namespace {

using profile::testing::written;

TEST(ResolveRecords, OmissionsAsTheInterfaceReadsThem) {
  EXPECT_EQ(
      written(profile::resolve::ResolvedValue{3.0}),
      "{\"linkage_warning\":false,\"lock_level\":\"Open\",\"source\":\"user\",\"value\":3.0}");
  EXPECT_EQ(written(profile::resolve::ExtruderSlotConfig{}),
            "{\"nozzle_diameter\":0.0,\"nozzle_offset_xy\":[0.0,0.0],\"slot_id\":0}");
  profile::resolve::SliceConfigSnapshot snap;
  // Zero counts as set, so it is written; calibration, with nothing set, still appears as an empty
  // object.
  snap.print_head = 0;
  EXPECT_NE(written(snap).find("\"calibration\":{}"), std::string::npos);
  EXPECT_NE(written(snap).find("\"print_head\":0"), std::string::npos);
}

}  // namespace
