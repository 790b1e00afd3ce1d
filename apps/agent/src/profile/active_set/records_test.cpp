/*
 * Pins the exact text of a default active set: unset optionals are written as null and not left
 * out, empty lists as [], and both counts as 1.
 */
#include "profile/active_set/records.hpp"

#include <gtest/gtest.h>

#include "profile/profile_testing.hpp"

namespace {

using profile::testing::written;

TEST(ActiveSetRecords, NullsAsTheInterfaceReadsThem) {
  EXPECT_EQ(written(profile::active_set::ActiveSetDto{}),
            "{\"activated_at\":\"\",\"extruder_count\":1,\"machine_preset_id\":null,"
            "\"print_head\":null,\"process_preset_id\":null,\"slots\":[],\"spool_count\":1,"
            "\"spools\":[]}");
}

}  // namespace
