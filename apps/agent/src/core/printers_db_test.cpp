/*
 * Exercises the printers store against a real SQLite schema, together with the jobs and print
 * history that refer to a printer. The keystore is replaced by lambdas passed as the delete
 * callback, which record the references they get, raise a flag or throw. Most of the removal tests
 * check two things: what the call reports, and what is left in the tables afterwards.
 */
#include "core/printers_db.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db_testing.hpp"
#include "core/jobs.hpp"
#include "core/print_experience.hpp"

namespace {

using db::testing::DbTest;

// Adds nothing to DbTest, which supplies conn_; it only gives these tests a suite name of their
// own.
class PrintersDbTest : public DbTest {};

TEST_F(PrintersDbTest, EmptyTableListsEmpty) {
  EXPECT_TRUE(printers_db::list_printers(conn_).empty());
}

TEST_F(PrintersDbTest, InsertedRowIsWhatIsStored) {
  const auto row =
      printers_db::insert_printer(conn_, "Bench printer", "127.168.1.20", "klipper", std::nullopt);
  // A ULID written as text has 26 characters.
  EXPECT_EQ(row.id.size(), 26u);
  const auto listed = printers_db::list_printers(conn_);
  ASSERT_EQ(listed.size(), 1u);
  // insert_printer returns the row it built in memory, so this comparison shows that the database
  // holds the same values.
  EXPECT_EQ(listed[0], row);
  const auto json = printers_db::to_json(row);
  EXPECT_TRUE(json["camera_url"].is_null());
  EXPECT_TRUE(json["api_key_keystore_ref"].is_null());
  EXPECT_EQ(json["added_at"].get<std::int64_t>(), row.added_at);
  // Absent optionals are written as null rather than left out, so all seven fields are present.
  EXPECT_EQ(json.size(), 7u);
}

TEST_F(PrintersDbTest, UpsertAtAnExistingAddressRenamesAndKeepsIdKindAndKey) {
  const auto first =
      printers_db::upsert_printer(conn_, "Old name", "127.10.0.2", "vantrel", "http://cam/1");
  ASSERT_TRUE(printers_db::set_api_key_ref(conn_, first.id, "KEYREF"));

  // No camera given: the stored one stays; the kind asked for is ignored.
  const auto renamed =
      printers_db::upsert_printer(conn_, "New name", "127.10.0.2", "klipper", std::nullopt);
  EXPECT_EQ(renamed.id, first.id);
  EXPECT_EQ(renamed.name, "New name");
  EXPECT_EQ(renamed.kind, "vantrel");
  EXPECT_EQ(renamed.api_key_keystore_ref, "KEYREF");
  EXPECT_EQ(renamed.camera_url, "http://cam/1");
  EXPECT_EQ(renamed.added_at, first.added_at);
  // Comparing the whole list proves both that no second row was added and that the returned copy
  // equals the stored row.
  EXPECT_EQ(printers_db::list_printers(conn_), std::vector{renamed});

  const auto recam =
      printers_db::upsert_printer(conn_, "New name", "127.10.0.2", "klipper", "http://cam/2");
  EXPECT_EQ(recam.camera_url, "http://cam/2");
  EXPECT_EQ(printers_db::list_printers(conn_), std::vector{recam});

  // Addresses are compared exactly.
  printers_db::upsert_printer(conn_, "Other", "127.10.0.2 ", "klipper", std::nullopt);
  // The trailing space defeats the exact lookup, and since a space is no host character the text
  // has no normal form to compare either. A second row is therefore inserted.
  EXPECT_EQ(printers_db::list_printers(conn_).size(), 2u);
}

TEST_F(PrintersDbTest, EnsureReturnsTheStoredRowUnchanged) {
  const auto stored = printers_db::insert_printer(conn_, "Mine", "vpn-1", "klipper", std::nullopt);
  // The name and the kind both differ from the stored ones, so equality with the stored row shows
  // that neither was written.
  const auto ensured = printers_db::ensure_printer(conn_, "Cloud name", "vpn-1", "vantrel");
  EXPECT_EQ(ensured, stored);
  const auto added = printers_db::ensure_printer(conn_, "Cloud", "vpn-2", "vantrel");
  EXPECT_EQ(added.kind, "vantrel");
  EXPECT_EQ(added.camera_url, std::nullopt);
  EXPECT_EQ(printers_db::list_printers(conn_).size(), 2u);
}

TEST_F(PrintersDbTest, SettersReportWhetherARowChanged) {
  const auto p = printers_db::insert_printer(conn_, "P", "a", "klipper", "http://c");
  // Clears a URL that was set at insertion, so the check for none below tests a real change.
  EXPECT_TRUE(printers_db::set_camera_url(conn_, p.id, std::nullopt));
  EXPECT_TRUE(printers_db::set_kind(conn_, p.id, "vantrel"));
  EXPECT_TRUE(printers_db::set_kind(conn_, p.id, "vantrel"));  // same value still counts
  EXPECT_TRUE(printers_db::set_api_key_ref(conn_, p.id, std::nullopt));
  const auto row = printers_db::list_printers(conn_).at(0);
  EXPECT_EQ(row.camera_url, std::nullopt);
  EXPECT_EQ(row.kind, "vantrel");

  // All four calls run while the list is being built, before the first result is checked.
  for (const auto& changed : {printers_db::set_camera_url(conn_, "nope", "x"),
                              printers_db::set_kind(conn_, "nope", "klipper"),
                              printers_db::set_api_key_ref(conn_, "nope", "r"),
                              printers_db::delete_printer(conn_, "nope")}) {
    EXPECT_FALSE(changed);
  }
  // The existing row must be untouched, which would reveal a statement that ignores its id
  // condition.
  EXPECT_EQ(printers_db::list_printers(conn_).at(0), row);
}

TEST_F(PrintersDbTest, NullInARequiredColumnFailsTheWholeListing) {
  printers_db::insert_printer(conn_, "P", "a", "klipper", std::nullopt);
  // A NULL name can only come from a file changed by hand: rebuild the row without NOT NULL.
  conn_.execute_batch(
      "CREATE TABLE p2 AS SELECT * FROM printers; DROP TABLE printers;"
      "CREATE TABLE printers (id TEXT, name TEXT, address TEXT, kind TEXT, "
      "api_key_keystore_ref TEXT, camera_url TEXT, added_at INTEGER);"
      "INSERT INTO printers SELECT * FROM p2; UPDATE printers SET name = NULL;");
  // The name is read as a required text, so one bad row makes the whole call throw instead of
  // being left out of the list.
  EXPECT_THROW(printers_db::list_printers(conn_), db::SqliteError);
}

TEST_F(PrintersDbTest, RemovingAPrinterWithHistoryIsRefusedAndChangesNothing) {
  const auto p = printers_db::insert_printer(conn_, "P", "a", "klipper", std::nullopt);
  printers_db::set_api_key_ref(conn_, p.id, "REF1");
  // This job is what blocks the removal; the snapshot and the adjustment below hang on it, to show
  // that the history survives too.
  const auto job = jobs::insert_job(conn_, p.id, std::nullopt, {});
  print_experience::Snapshot snap{1, {{"Process.layer_height", 0.2}}, 1, false};
  print_experience::record_snapshot(conn_, job.id, snap);
  conn_.execute(
      "INSERT INTO parameter_adjustments (job_id, printer_id, timestamp, actor, parameter_kind, "
      "new_value) VALUES (?1, ?2, 1, 'user', 'speed', 1.1)",
      job.id, p.id);

  bool key_deleted = false;
  // Written as try and catch, not EXPECT_THROW, because the message is checked as well;
  // ADD_FAILURE reports the case where nothing is thrown.
  try {
    printers_db::remove_printer(conn_, p.id, [&](const std::string&) { key_deleted = true; });
    ADD_FAILURE() << "removed a printer that has jobs";
  } catch (const db::SqliteError& e) {
    EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
  }
  EXPECT_FALSE(key_deleted);
  EXPECT_EQ(printers_db::find_by_id(conn_, p.id)->api_key_keystore_ref, "REF1");
  EXPECT_TRUE(jobs::get_job(conn_, job.id).has_value());
  // A count of one here and below shows that the refused delete did not take dependent rows with
  // it.
  EXPECT_EQ(
      conn_.prepare("SELECT COUNT(*) FROM parameter_adjustments").query_row([](const db::Row& r) {
        return r.i64(0);
      }),
      1);
  EXPECT_EQ(conn_.prepare("SELECT COUNT(*) FROM print_experience").query_row([](const db::Row& r) {
    return r.i64(0);
  }),
            1);
}

TEST_F(PrintersDbTest, RemovingAPrinterTakesItsRowAndThenItsKey) {
  const auto p = printers_db::insert_printer(conn_, "P", "a", "klipper", std::nullopt);
  const auto other = printers_db::insert_printer(conn_, "Q", "b", "klipper", std::nullopt);
  printers_db::set_api_key_ref(conn_, p.id, "REF1");
  // A job of the other printer doesn't block this removal and must still be there afterwards.
  const auto kept = jobs::insert_job(conn_, other.id, std::nullopt, {});

  std::vector<std::string> deleted;
  bool row_gone_when_key_deleted = false;
  const auto outcome = printers_db::remove_printer(conn_, p.id, [&](const std::string& ref) {
    // Looking the row up from inside the callback is what proves the order: the row must already
    // be gone when the key is deleted.
    row_gone_when_key_deleted = !printers_db::find_by_id(conn_, p.id).has_value();
    deleted.push_back(ref);
  });
  EXPECT_EQ(outcome, printers_db::RemoveOutcome::Removed);
  EXPECT_EQ(deleted, std::vector<std::string>{"REF1"});
  EXPECT_TRUE(row_gone_when_key_deleted);
  EXPECT_TRUE(jobs::get_job(conn_, kept.id).has_value());
  // The id no longer matches a row, so a second removal reports NotFound.
  EXPECT_EQ(printers_db::remove_printer(conn_, p.id, [](const std::string&) {}),
            printers_db::RemoveOutcome::NotFound);
}

TEST_F(PrintersDbTest, FailedRemovalLeavesRowJobsAndKey) {
  const auto p = printers_db::insert_printer(conn_, "P", "a", "klipper", std::nullopt);
  printers_db::set_api_key_ref(conn_, p.id, "REF1");
  const auto job = jobs::insert_job(conn_, p.id, std::nullopt, {});
  // Another part of the agent keeps rows that refer to the job.
  conn_.execute_batch("CREATE TABLE elsewhere (job_id TEXT NOT NULL REFERENCES jobs(id));");
  // The row in elsewhere points at the job, so a removal that tried to delete the job as well
  // would also be stopped by a foreign key.
  conn_.execute("INSERT INTO elsewhere (job_id) VALUES (?1)", job.id);

  bool key_deleted = false;
  EXPECT_THROW(
      printers_db::remove_printer(conn_, p.id, [&](const std::string&) { key_deleted = true; }),
      db::SqliteError);
  // The callback must not have run at all: the refusal comes from deleting the row, which happens
  // before the key is touched.
  EXPECT_FALSE(key_deleted);
  EXPECT_TRUE(printers_db::find_by_id(conn_, p.id).has_value());
  EXPECT_EQ(printers_db::find_by_id(conn_, p.id)->api_key_keystore_ref, "REF1");
  EXPECT_TRUE(jobs::get_job(conn_, job.id).has_value());
}

TEST_F(PrintersDbTest, KeyThatCannotBeDeletedAfterRemovalIsReported) {
  const auto p = printers_db::insert_printer(conn_, "P", "a", "klipper", std::nullopt);
  printers_db::set_api_key_ref(conn_, p.id, "REF1");
  const auto outcome = printers_db::remove_printer(
      conn_, p.id, [](const std::string&) { throw std::runtime_error("disk full"); });
  // The callback's exception doesn't reach the caller; it shows only in the outcome, and the row
  // is gone all the same.
  EXPECT_EQ(outcome, printers_db::RemoveOutcome::RemovedKeyKept);
  EXPECT_FALSE(printers_db::find_by_id(conn_, p.id).has_value());
}

TEST_F(PrintersDbTest, ForgettingAKeySucceedsOnlyWhenTheKeyIsGone) {
  const auto p = printers_db::insert_printer(conn_, "P", "a", "klipper", std::nullopt);
  printers_db::set_api_key_ref(conn_, p.id, "REF1");

  // Unlike remove_printer, forget_api_key lets the callback's exception through.
  EXPECT_THROW(printers_db::forget_api_key(
                   conn_, p.id, [](const std::string&) { throw std::runtime_error("locked"); }),
               std::runtime_error);
  // The reference is still stored, so the second attempt below can find the same key.
  EXPECT_EQ(printers_db::find_by_id(conn_, p.id)->api_key_keystore_ref, "REF1");

  std::vector<std::string> deleted;
  EXPECT_EQ(printers_db::forget_api_key(conn_, p.id,
                                        [&](const std::string& ref) { deleted.push_back(ref); }),
            printers_db::ForgetOutcome::Cleared);
  EXPECT_EQ(deleted, std::vector<std::string>{"REF1"});
  EXPECT_EQ(printers_db::find_by_id(conn_, p.id)->api_key_keystore_ref, std::nullopt);
  // Nothing saved: nothing to delete, still cleared.
  EXPECT_EQ(printers_db::forget_api_key(conn_, p.id, [](const std::string&) { FAIL(); }),
            printers_db::ForgetOutcome::Cleared);
  // An unknown id returns before the callback is reached.
  EXPECT_EQ(printers_db::forget_api_key(conn_, "nope", [](const std::string&) {}),
            printers_db::ForgetOutcome::NotFound);
}

}  // namespace
