#include <gtest/gtest.h>

#include "core/db.hpp"
#include "core/db_testing.hpp"
#include "profile/bundle/error.hpp"
#include "profile/bundle/lock.hpp"

namespace profile::bundle {
namespace {

TEST(BundleError, TextsAndCodes) {
  struct Case {
    BundleError error;
    const char* text;
    int code;
  } cases[] = {
      {BundleError::tarball_invalid("bad header"), "tarball invalid: bad header", -32014},
      {BundleError::signature_invalid("bad sig"), "signature invalid: bad sig", -32010},
      {BundleError::client_too_new("2.0.0", "2.1.0"),
       "client too new (bundle requires < 2.0.0, agent is 2.1.0)", -32013},
      {BundleError::bundle_downgrade("3", "5"), "bundle downgrade: 3 < max_seen 5", -32011},
      {BundleError::client_too_old("1.2.0", "1.0.0"),
       "client too old (bundle requires >= 1.2.0, agent is 1.0.0)", -32012},
      {BundleError::key_revoked("k1"), "signing key revoked: k1", -32015},
      {BundleError::admin_required("x"), "admin override required: x", -32016},
      {BundleError::busy_apply(), "busy: another bundle operation is in progress", -32004},
      {BundleError::io("disk full"), "io: disk full", -32603},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.rpc_code(), c.code) << c.text;
  }
}

class ApplyLock : public db::testing::DbTest {};

TEST_F(ApplyLock, BusyOnlyWhileHeldByText) {
  db::SharedDb store(std::move(conn_));
  EXPECT_TRUE(lock::apply_lock_holder(store).has_value());
  store.lock()->execute("UPDATE apply_lock SET held_by = 'apply' WHERE id = 1");
  auto held = lock::apply_lock_holder(store);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind(), BundleError::Kind::BusyApply);
  store.lock()->execute("DELETE FROM apply_lock");
  EXPECT_TRUE(lock::apply_lock_holder(store).has_value());
  store.lock()->execute_batch("DROP TABLE apply_lock");
  EXPECT_TRUE(lock::apply_lock_holder(store).has_value());
}

}  // namespace
}  // namespace profile::bundle
