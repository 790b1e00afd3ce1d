#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db.hpp"
#include "core/db_testing.hpp"
#include "profile/bundle/flows.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/records.hpp"
#include "profile/bundle/store.hpp"

namespace {

namespace store = profile::bundle::store;
namespace lock = profile::bundle::lock;
using profile::bundle::BundleApplyState;

record::DateTime at(std::string_view text) { return *record::DateTime::parse_rfc3339(text); }
const std::string kHash(64, 'a');

class BundleRows : public ::testing::Test {
 protected:
  void SetUp() override { db_ = db::shared(db::open(dir_.path() / "agent.db", db::Seeders{})); }
  store::StagedBundle staged(std::string version, std::string published) {
    return {"acme",       std::move(version), kHash, "https://lumen.example/b",
            std::nullopt, at(published),      true};
  }
  std::size_t rows() { return store::list_installed_bundles(*db_)->size(); }
  std::optional<std::string> holder() {
    auto conn = db_->lock();
    return conn->prepare("SELECT held_by FROM apply_lock WHERE id=1")
        .query_row([](const db::Row& r) { return r.opt_text(0); });
  }
  db::testing::TempDir dir_;
  std::shared_ptr<db::SharedDb> db_;
};

TEST_F(BundleRows, StagingRecordsTheRowAndGuardsAgainstDowngrades) {
  auto first = store::insert_staged_bundle(*db_, staged("1.9.0", "2026-03-01T00:00:00Z"));
  ASSERT_TRUE(first) << first.error().text();
  auto listed = *store::list_installed_bundles(*db_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, *first);
  EXPECT_EQ(listed[0].apply_state, BundleApplyState::Staged);
  EXPECT_EQ(listed[0].installed_at, listed[0].apply_step_at);
  EXPECT_EQ(listed[0].content_hash_hex, kHash);
  EXPECT_FALSE(listed[0].snapshot_path);
  auto state = *store::read_vendor_state(*db_, "acme");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->max_seen_for_vendor, "1.9.0");
  EXPECT_FALSE(*store::read_vendor_state(*db_, "zeta"));

  struct Case {
    std::string version, published, error;
  } refused[] = {
      {"1.10.0", "2026-04-01T00:00:00Z", "bundle downgrade: 1.10.0 < max_seen 1.9.0"},
      {"1.9.0", "2026-02-28T08:30:00.5Z",
       "bundle downgrade: 1.9.0 (published 2026-02-28 08:30:00.500 UTC) < max_seen (latest "
       "published 2026-03-01 00:00:00 UTC)"},
  };
  for (const auto& c : refused) {
    auto r = store::insert_staged_bundle(*db_, staged(c.version, c.published));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().rpc_code(), -32011);
  }
  auto odd = staged("2.0", "2026-05-01T00:00:00Z");
  odd.content_hash.pop_back();
  EXPECT_EQ(store::insert_staged_bundle(*db_, odd).error().text(), "io: Odd number of digits");
  odd.content_hash = "0g";
  EXPECT_EQ(store::insert_staged_bundle(*db_, odd).error().text(),
            "io: Invalid character 'g' at position 1");
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ((*store::read_vendor_state(*db_, "acme"))->max_seen_for_vendor, "1.9.0");

  // The same version published later is a second row; upper-case hex is stored as bytes.
  auto again = staged("1.9.0", "2026-03-02T00:00:00Z");
  again.content_hash = std::string(64, 'A');
  ASSERT_TRUE(store::insert_staged_bundle(*db_, again));
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(store::list_installed_bundles(*db_)->front().content_hash_hex, kHash);
}

TEST_F(BundleRows, StatesAndInterruptedApplies) {
  auto id = *store::insert_staged_bundle(*db_, staged("1", "2026-03-01T00:00:00Z"));
  EXPECT_TRUE(store::list_interrupted_applies(*db_)->empty());
  for (auto s : {BundleApplyState::Extracting, BundleApplyState::Snapshotting,
                 BundleApplyState::Committing, BundleApplyState::Reconciling}) {
    ASSERT_TRUE(store::set_apply_state(*db_, id, s));
    EXPECT_EQ(store::list_interrupted_applies(*db_)->size(), 1u);
  }
  ASSERT_TRUE(store::mark_failed(*db_, id));
  EXPECT_TRUE(store::list_interrupted_applies(*db_)->empty());
  EXPECT_TRUE(store::set_apply_state(*db_, "no-such-id", BundleApplyState::Committed));
  {
    // The CHECK constraint keeps unknown states out of the table altogether.
    auto conn = db_->lock();
    EXPECT_ANY_THROW(conn->execute_batch("UPDATE bundles SET apply_state='weird'"));
  }
  EXPECT_EQ(store::list_installed_bundles(*db_)->front().apply_state, BundleApplyState::Failed);
}

TEST_F(BundleRows, ListingWritesEveryKeyInByteOrder) {
  ASSERT_TRUE(store::insert_staged_bundle(*db_, staged("1", "2026-03-01T00:00:00Z")));
  auto v = record::to_value(*store::list_installed_bundles(*db_));
  ASSERT_EQ(v.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, _] : v[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"apply_state", "apply_step_at", "bundle_published_at",
                                      "content_hash_hex", "id", "installed_at", "installed_version",
                                      "signature_ok", "snapshot_path", "source_url", "vendor_id"}));
  EXPECT_TRUE(v[0]["snapshot_path"].is_null());
  EXPECT_EQ(v[0]["apply_state"], "staged");
  EXPECT_EQ(v[0]["bundle_published_at"], "2026-03-01T00:00:00Z");
}

TEST_F(BundleRows, LockIsExclusiveAndReleasedOnEveryWayOut) {
  {
    auto guard = lock::acquire_apply_lock(db_, "bundle.apply_update#x");
    ASSERT_TRUE(guard);
    EXPECT_EQ(holder(), "bundle.apply_update#x");
    auto second = lock::acquire_apply_lock(db_, "sync.stage_one#acme");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "busy: another bundle operation is in progress");
    EXPECT_EQ(second.error().rpc_code(), -32004);
    EXPECT_EQ(holder(), "bundle.apply_update#x");
    EXPECT_FALSE(lock::apply_lock_holder(*db_));
  }
  EXPECT_EQ(holder(), std::nullopt);
  EXPECT_TRUE(lock::apply_lock_holder(*db_));
  try {
    auto guard = lock::acquire_apply_lock(db_, "bundle.rollback#s");
    throw std::runtime_error("flow failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(holder(), std::nullopt);

  // An empty holder counts as held; a stale row is cleared once and reported.
  {
    auto conn = db_->lock();
    conn->execute_batch("UPDATE apply_lock SET held_by='' WHERE id=1");
  }
  EXPECT_FALSE(lock::acquire_apply_lock(db_, "x"));
  EXPECT_EQ(lock::clear_stale_lock(*db_), "");
  EXPECT_EQ(lock::clear_stale_lock(*db_), std::nullopt);
  EXPECT_TRUE(lock::acquire_apply_lock(db_, "x"));

  // Without the row: acquire succeeds, the gate reports free.
  {
    auto conn = db_->lock();
    conn->execute_batch("DELETE FROM apply_lock");
  }
  EXPECT_TRUE(lock::acquire_apply_lock(db_, "x"));
  EXPECT_TRUE(lock::apply_lock_holder(*db_));
}

// A full disk refusing the release: the operation has ended, so its lock must not keep refusing
// everything. This process counts its own ended holder as free at once and writes the release
// as soon as it can; another holder (one of another process) still refuses.
TEST_F(BundleRows, AReleaseThatFailsOnceIsWrittenAtTheNextLook) {
  auto sql = [this](const std::string& statement) { db_->lock()->execute_batch(statement); };
  const auto row = [this] {
    return db_->lock()
        ->prepare("SELECT held_by IS NULL AND acquired_at IS NULL FROM apply_lock WHERE id=1")
        .query_row([](const db::Row& r) { return r.i64(0) == 1 ? "free" : "held"; });
  };
  sql("CREATE TEMP TRIGGER full_disk BEFORE UPDATE ON apply_lock WHEN NEW.held_by IS NULL "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  {
    auto guard = lock::acquire_apply_lock(db_, "bundle.import_local#01J0000000000000000000000");
    ASSERT_TRUE(guard) << guard.error().text();
  }
  EXPECT_EQ(holder(), "bundle.import_local#01J0000000000000000000000");
  // Still full: the row stays as it is, but it is this process's own ended operation.
  EXPECT_TRUE(lock::apply_lock_holder(*db_));
  EXPECT_EQ(row(), std::string("held"));

  sql("DROP TRIGGER temp.full_disk");  // space is back
  EXPECT_TRUE(lock::apply_lock_holder(*db_));
  EXPECT_EQ(row(), std::string("free"));

  // A new operation may also take the row over while the release is still unwritten.
  sql("CREATE TEMP TRIGGER full_disk BEFORE UPDATE ON apply_lock WHEN NEW.held_by IS NULL "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  { auto guard = lock::acquire_apply_lock(db_, "bundle.rollback#s"); }
  sql("DROP TRIGGER temp.full_disk");
  {
    auto guard = lock::acquire_apply_lock(db_, "bundle.apply_update#x");
    ASSERT_TRUE(guard) << guard.error().text();
    EXPECT_EQ(holder(), "bundle.apply_update#x");
    EXPECT_FALSE(lock::apply_lock_holder(*db_));
  }
  EXPECT_EQ(row(), std::string("free"));

  // A holder this process never wrote is not its to clear.
  sql("UPDATE apply_lock SET held_by='bundle.import_local#other', acquired_at='t' WHERE id=1");
  EXPECT_FALSE(lock::apply_lock_holder(*db_));
  EXPECT_FALSE(lock::acquire_apply_lock(db_, "x"));
}

// Staging reads the vendor's state before it writes: beside another connection's write (the
// preset store's, a printer's) it waits for the busy time-out instead of failing at once with
// "io: database is locked".
TEST_F(BundleRows, AnImportBesideAWriterWaitsForIt) {
  ASSERT_TRUE(store::insert_staged_bundle(*db_, staged("1.0", "2026-03-01T00:00:00Z")));
  std::expected<std::string, profile::bundle::BundleError> staged_id;
  auto import = [&] {
    staged_id = store::insert_staged_bundle(*db_, staged("1.1", "2026-04-01T00:00:00Z"));
  };
  // The helper sets the busy handler of the connection behind the shared handle; the import
  // takes the handle's lock itself.
  db::Connection* conn = &db_->lock().get();
  EXPECT_TRUE(db::testing::waits_for_a_writer(*conn, dir_.path() / "agent.db", import));
  ASSERT_TRUE(staged_id) << staged_id.error().text();
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ((*store::read_vendor_state(*db_, "acme"))->max_seen_for_vendor, "1.1");
}

TEST(BundleClientVersion, PartsCompareAsNumbersWhereTheyAreNumbers) {
  using profile::bundle::flows::version_at_least;
  struct Case {
    const char* agent;
    const char* min;
    bool ok;
  } cases[] = {
      {"0.1.38", "0.1.4", true}, {"0.1.38", "0.2.0", false}, {"0.1.38", "0.1.38", true},
      {"0.1", "0.1.0", false},   {"0.1.0", "0.1", true},     {"1.0.0-rc1", "1.0.0-rc2", false},
      {"10.0", "9.9", true},     {"1.x", "1.2", true},       {"", "0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_at_least(c.agent, c.min), c.ok) << c.agent << " " << c.min;
}

TEST(BundleEvents, EachKindCarriesItsKeys) {
  using namespace profile::bundle;
  struct Case {
    BundleEventRecord event;
    std::string json;
  } cases[] = {
      {{BundleAvailable{"vantrel", "2.0", "01J"}},
       R"({"bundle_id":"01J","bundle_version":"2.0","kind":"available","vendor_id":"vantrel"})"},
      {{BundleFailed{"v", "2", "io: x"}},
       R"({"bundle_version":"2","kind":"failed","reason":"io: x","vendor_id":"v"})"},
      {{BundleSyncDisabled{}}, R"({"kind":"sync_disabled"})"},
      {{applied_event("v", "2", "id", ReconcileReport{})},
       R"({"bundle_id":"id","bundle_version":"2","kept_user_override_count":0,"kind":"applied","orphaned_count":0,"passthrough_changed_count":0,"reparented_count":0,"vendor_id":"v"})"},
      {{BundleRolledBack{"s1", "s2.pre_rollback"}},
       R"({"kind":"rolled_back","pre_rollback_snapshot_ts":"s2.pre_rollback","snapshot_ts":"s1"})"},
  };
  for (auto& c : cases) EXPECT_EQ(to_event(c.event).value.dump(), c.json);
  EXPECT_EQ(record::to_value(ReconcileReport{}).dump(),
            R"({"kept_user_override":[],"orphaned":[],"passthrough_changed":[],"reparented":[]})");
}

}  // namespace
