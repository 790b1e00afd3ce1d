/*
 * Exercises the active set's connection-level operations against a database opened in a temporary
 * directory. Each test changes the set through those calls and loads it again, so the checks see
 * what was stored and not just what a call returned. Refusals are compared by their full text,
 * which makes the wording part of what is tested.
 */
#include "profile/active_set/active_set.hpp"

#include <gtest/gtest.h>

#include "profile/profile_testing.hpp"

namespace {

using namespace profile::testing;
using profile::ProfileError;
using record::BindingOrigin;
namespace as = profile::active_set;

const record::Uuid kExtA = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e01");
const record::Uuid kExtB = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e02");
const record::Uuid kFilA = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01");
const record::Uuid kFilB = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c02");

class ActiveSetTest : public ::testing::Test {
 protected:
  ActiveSetTest() : conn_(open_db(dir_.path())) {}
  // A failed load is recorded as a test failure and a default set is handed back, so the test goes
  // on without dereferencing an error. The streamed error text is evaluated only when the check
  // fails.
  as::ActiveSet load() {
    auto s = as::load(conn_);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : as::ActiveSet{};
  }
  // Must stay declared before conn_: members are built in this order and conn_ opens its file
  // inside the directory. Destruction runs the other way, so the connection goes before its
  // directory.
  db::testing::TempDir dir_;
  db::Db conn_;
};

// Growing from one spool to three keeps spool 0 as bound and adds unbound ones on head 0.
// Shrinking to one removes the highest indexes, so the bound spool survives.
TEST_F(ActiveSetTest, SpoolCountAddsOnHeadZeroAndDropsFromTheTop) {
  ASSERT_TRUE(as::upsert_spool(conn_, 0, kFilA, 0, std::string("slot0"), BindingOrigin::User));
  ASSERT_TRUE(as::set_spool_count(conn_, 3));
  auto set = load();
  EXPECT_EQ(set.spool_count, 3u);
  ASSERT_EQ(set.spools.size(), 3u);
  EXPECT_EQ(set.spools[0].filament_preset_id, kFilA);  // kept
  EXPECT_EQ(set.spools[0].machine_slot, "slot0");
  EXPECT_EQ(set.spools[2].head_idx, 0u);
  EXPECT_EQ(set.spools[2].binding_origin, BindingOrigin::VendorDefault);
  EXPECT_FALSE(set.spools[2].filament_preset_id);

  ASSERT_TRUE(as::set_spool_count(conn_, 1));
  set = load();
  EXPECT_EQ(set.spool_count, 1u);
  ASSERT_EQ(set.spools.size(), 1u);
  EXPECT_EQ(set.spools[0].filament_preset_id, kFilA);

  // The values just outside both ends of 1..16. The load after the loop shows that neither refusal
  // touched the stored spools.
  for (std::uint32_t bad : {0u, 17u}) {
    auto r = as::set_spool_count(conn_, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "unsupported spool_count " + std::to_string(bad) + "; allowed: 1..16");
  }
  EXPECT_EQ(load().spools.size(), 1u);
}

// A fresh set has one head, so head 1 does not exist for a spool, and even the existing head 0 is
// refused as the single head.
TEST_F(ActiveSetTest, HeadBoundChecksLeaveTheSetAlone) {
  auto spool = as::upsert_spool(conn_, 1, kFilB, 1, std::nullopt, BindingOrigin::User);
  ASSERT_FALSE(spool);
  EXPECT_EQ(spool.error().text(), "spool 1 references head_idx 1 which does not exist");
  EXPECT_EQ(spool.error().rpc_code(), -32030);

  // Single-head mode needs two heads.
  auto head = as::set_print_head(conn_, 0);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), ProfileError::Kind::PrintHeadOutOfRange);
  EXPECT_EQ(head.error().text(),
            "print_head 0 is not a head of this set: single-head mode needs two heads or more and "
            "an existing head (extruder_count=1)");
  // With two heads the valid indexes are 0 and 1, which makes 2 the first one out of range.
  ASSERT_TRUE(as::set_extruder_count(conn_, 2, true));
  auto out_of_range = as::set_print_head(conn_, 2);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().rpc_code(), -32033);
  EXPECT_EQ(out_of_range.error().text(),
            "print_head 2 is not a head of this set: single-head mode needs two heads or more and "
            "an existing head (extruder_count=2)");
  ASSERT_TRUE(as::set_print_head(conn_, 1));
  EXPECT_EQ(load().print_head, 1u);
  ASSERT_TRUE(as::set_print_head(conn_, std::nullopt));
  EXPECT_FALSE(load().print_head);
}

// The flag does not widen the range, as 3 is refused with it on. The count 2 is in range and is
// refused only because the flag is off.
TEST_F(ActiveSetTest, ExtruderCountRefusals) {
  struct Case {
    std::uint32_t count;
    bool flag;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {0, true, "unsupported extruder_count 0; allowed: 1, 2"},
           {3, true, "unsupported extruder_count 3; allowed: 1, 2"},
           {2, false, "feature disabled: idex_dual_extruder"},
       }) {
    auto r = as::set_extruder_count(conn_, c.count, c.flag);
    ASSERT_FALSE(r) << c.count;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(load().extruder_count, 1u);
}

// Goes from one head to two, back to one and to two again, to show that dropping a head puts its
// bindings aside and does not lose them.
TEST_F(ActiveSetTest, SecondHeadGoesToTheStashAndComesBackWithItsBindings) {
  ASSERT_TRUE(as::set_head_filament(conn_, 0, kExtA, kFilA, BindingOrigin::User));
  auto two = as::set_extruder_count(conn_, 2, true);
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->prev_count, 1u);
  // Binds head 1 to presets unlike those of head 0, so the later checks can tell whose bindings
  // came back. The spool on head 1 takes the same filament.
  ASSERT_TRUE(as::set_head_filament(conn_, 1, kExtB, kFilB, BindingOrigin::User));
  ASSERT_TRUE(as::set_print_head(conn_, 1));
  auto set = load();
  ASSERT_EQ(set.slots.size(), 2u);
  ASSERT_EQ(set.spools.size(), 2u);
  EXPECT_EQ(set.spools[1].head_idx, 1u);
  EXPECT_EQ(set.spools[1].filament_preset_id, kFilB);
  EXPECT_EQ(set.spool_count, 2u);

  auto one = as::set_extruder_count(conn_, 1, true);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->prev_count, 2u);
  // The single head was 1, which goes away with the second head, so the choice is cleared and the
  // change reports which head it was.
  EXPECT_EQ(one->cleared_print_head, 1u);
  set = load();
  EXPECT_EQ(set.extruder_count, 1u);
  EXPECT_FALSE(set.print_head);
  ASSERT_EQ(set.slots.size(), 1u);
  ASSERT_EQ(set.spools.size(), 1u);
  EXPECT_EQ(set.spool_count, 1u);
  EXPECT_EQ(set.spools[0].filament_preset_id, kFilA);

  // Nothing is bound again after this call, so the presets, the user origin and the spool found
  // below can only come from the stash.
  ASSERT_TRUE(as::set_extruder_count(conn_, 2, true));
  set = load();
  ASSERT_EQ(set.slots.size(), 2u);
  EXPECT_EQ(set.slots[1].extruder_preset_id, kExtB);
  EXPECT_EQ(set.slots[1].filament_preset_id, kFilB);
  EXPECT_EQ(set.slots[1].binding_origin, BindingOrigin::User);
  ASSERT_EQ(set.spools.size(), 2u);
  EXPECT_EQ(set.spools[1].head_idx, 1u);
  EXPECT_EQ(set.spools[1].filament_preset_id, kFilB);
  EXPECT_EQ(set.spool_count, 2u);
  // The stash row was taken back.
  EXPECT_EQ(conn_.prepare("SELECT COUNT(*) FROM active_set_stashed_slots")
                .query_row([](const db::Row& r) { return r.i64(0); }),
            0);
}

TEST_F(ActiveSetTest, HeadFilamentFollowsOnlyALoneUnboundSpool) {
  ASSERT_TRUE(as::set_spool_count(conn_, 2));
  ASSERT_TRUE(as::set_head_filament(conn_, 0, kExtA, kFilA, BindingOrigin::User));
  auto set = load();
  EXPECT_FALSE(set.spools[0].filament_preset_id);  // two spools on head 0: neither follows
  // Leaves spool 0 alone on head 0, so the same kind of binding now reaches it.
  ASSERT_TRUE(as::set_spool_count(conn_, 1));
  ASSERT_TRUE(as::set_head_filament(conn_, 0, kExtA, kFilB, BindingOrigin::User));
  EXPECT_EQ(load().spools[0].filament_preset_id, kFilB);
  // Naming a printer slot ends the following: the head is bound to kFilB next, yet the spool keeps
  // kFilA.
  ASSERT_TRUE(as::upsert_spool(conn_, 0, kFilA, 0, std::string("slot3"), BindingOrigin::User));
  ASSERT_TRUE(as::set_head_filament(conn_, 0, kExtA, kFilB, BindingOrigin::User));
  EXPECT_EQ(load().spools[0].filament_preset_id, kFilA);  // bound to the printer's slot
}

}  // namespace
