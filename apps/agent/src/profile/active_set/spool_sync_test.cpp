/*
 * Runs the whole sync on a shared database and compares the spool table before and after as one
 * line of text. One test covers syncs that are refused, the other a sync that writes some spools
 * and skips one.
 */
#include "profile/active_set/spool_sync.hpp"

#include <gtest/gtest.h>

#include "profile/active_set/units.hpp"
#include "profile/profile_testing.hpp"

namespace {

using namespace profile::testing;
using profile::ProfileError;
using record::BindingOrigin;
namespace as = profile::active_set;

const record::Uuid kBound = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01");

class SpoolSyncTest : public ::testing::Test {
 protected:
  SpoolSyncTest() : db_(open_db(dir_.path())) {}
  // The spool table as one line: index, slot, origin of each spool.
  std::string table() {
    // Gives for example "1: 0/lane0/auto_from_machine", where the leading number is the stored
    // spool count and "-" stands for a spool without a printer slot.
    auto set = as::load(db_);
    EXPECT_TRUE(set) << set.error().text();
    std::string out = set ? std::to_string(set->spool_count) + ":" : "";
    if (set) {
      for (const auto& s : set->spools) {
        out += " " + std::to_string(s.spool_idx) + "/" + s.machine_slot.value_or("-") + "/" +
               std::string(record::enum_text(s.binding_origin));
      }
    }
    return out;
  }
  // Comes before db_, which opens its file in this directory and must be closed before the
  // directory goes.
  db::testing::TempDir dir_;
  db::SharedDb db_;
};

// A sync is one unit: a slot on a head the set has not got refuses the whole sync, and the
// table stays as it was, its count included.
TEST_F(SpoolSyncTest, ARefusedSlotLeavesTheTableAsItWas) {
  ASSERT_TRUE(as::set_spool(db_, 0,
                            {.filament = kBound,
                             .head = {},
                             .machine_slot = {},
                             .origin = BindingOrigin::AutoFromMachine}));
  const std::string before = table();
  // The first two slots are acceptable and come before lane2, which names head 1 of a one-head
  // set. An unchanged table therefore shows that spools already written and the count raised to 3
  // were both undone.
  const as::MachineSpool slots[] = {{"lane0", 0, 0}, {"lane1", 1, 0}, {"lane2", 2, 1}};
  auto refused = as::sync_spools_from_machine(db_, slots);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), ProfileError::spool_head_out_of_range(2, 1).text());
  EXPECT_EQ(table(), before);

  // Tool 16 needs 17 spools, one more than the limit of 16.
  const as::MachineSpool too_many[] = {{"lane0", 0, 0}, {"lane16", 16, 0}};
  auto over = as::sync_spools_from_machine(db_, too_many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), ProfileError::unsupported_spool_count(17).text());
  EXPECT_EQ(table(), before);
}

// Spool 0 has a filament but a machine origin, so it gets its slot and keeps kBound. Spool 1 is
// new, and spool 2 belongs to the user.
TEST_F(SpoolSyncTest, KeepsTheFilamentAndLeavesSpoolsTheUserBound) {
  ASSERT_TRUE(as::set_spool(db_, 0,
                            {.filament = kBound,
                             .head = {},
                             .machine_slot = {},
                             .origin = BindingOrigin::AutoFromMachine}));
  // This spool has neither filament nor printer slot: the user origin alone is what makes the sync
  // pass over it.
  ASSERT_TRUE(as::set_spool(
      db_, 2, {.filament = {}, .head = {}, .machine_slot = {}, .origin = BindingOrigin::User}));
  const as::MachineSpool slots[] = {{"lane0", 0, 0}, {"lane1", 1, 0}, {"lane2", 2, 0}};
  auto sync = as::sync_spools_from_machine(db_, slots);
  ASSERT_TRUE(sync) << sync.error().text();
  EXPECT_EQ(sync->written, 2u);
  EXPECT_EQ(sync->skipped, 1u);
  ASSERT_EQ(sync->changed.size(), 2u);
  EXPECT_EQ(sync->changed[0].filament_preset_id, kBound);
  EXPECT_EQ(sync->changed[1].filament_preset_id, std::nullopt);
  EXPECT_EQ(table(), "3: 0/lane0/auto_from_machine 1/lane1/auto_from_machine 2/-/user");
}

}  // namespace
