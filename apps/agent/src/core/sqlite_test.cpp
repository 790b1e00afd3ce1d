/*
 * Exercises the SQLite wrapper against a real database file, from opening through binding,
 * stepping and typed reads to rollback. Each test starts with a fresh directory and an open
 * connection holding one general table and a parent and child pair linked by a foreign key.
 * Failures are expected as db::SqliteError, and several tests compare what() word for word, so
 * changing a message breaks them.
 */
#include "core/sqlite.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart; clearing the directory first
    // removes what a crashed run with the same id left.
    dir_ = std::filesystem::temp_directory_path() /
           ("sqlite_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    conn_ = db::Connection::open(dir_ / "t.db");
    conn_.execute_batch(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER, r REAL, b BLOB);"
        "CREATE TABLE parent (id TEXT PRIMARY KEY);"
        "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL REFERENCES parent(id));");
  }
  void TearDown() override {
    // conn_ outlives this method, so without the explicit close the files would be deleted under
    // an open handle.
    conn_.close();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  db::Connection conn_;
};

TEST_F(SqliteTest, ForeignKeysAreEnforcedOnEveryConnection) {
  auto fk = [](db::Connection& c) {
    return c.prepare("PRAGMA foreign_keys").query_row([](const db::Row& r) { return r.i64(0); });
  };
  EXPECT_EQ(fk(conn_), 1);
  // SQLite keeps this setting per connection, not in the file, so a second connection shows that
  // open() sets it each time.
  auto second = db::Connection::open(dir_ / "t.db");
  EXPECT_EQ(fk(second), 1);
  try {
    conn_.execute("INSERT INTO child (id, parent_id) VALUES ('c', 'missing')");
    FAIL() << "a child without parent was accepted";
  } catch (const db::SqliteError& e) {
    EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(e.kind(), db::SqliteError::Kind::Sqlite);
  }
}

TEST_F(SqliteTest, TypedColumnReadsNameTheColumnOnMismatch) {
  // 5000000000 is above the 32-bit maximum of 2147483647 but fits 64 bits: i64(2) returns it and
  // i32(2) must throw.
  conn_.execute("INSERT INTO t (id, name, n, r, b) VALUES (1, NULL, 5000000000, 1.5, x'0102')");
  auto stmt = conn_.prepare("SELECT id, name, n, r, b FROM t");
  ASSERT_TRUE(stmt.step());
  const auto row = stmt.row();
  EXPECT_EQ(row.i64(0), 1);
  EXPECT_EQ(row.opt_text(1), std::nullopt);
  EXPECT_EQ(row.i64(2), 5000000000);
  EXPECT_DOUBLE_EQ(row.f64(3), 1.5);
  EXPECT_EQ(row.blob(4), (std::vector<std::uint8_t>{1, 2}));

  struct Case {
    std::function<void()> read;
    std::string message;
  };
  // Every read uses the same stepped row, so stmt must stay alive and unstepped until the loop
  // ends. Valid columns are 0 to 4, which makes 5 the first index past the end.
  const std::vector<Case> cases = {
      {[&] { row.text(1); }, "Invalid column type Null at index: 1, name: name"},
      {[&] { row.i64(1); }, "Invalid column type Null at index: 1, name: name"},
      {[&] { row.i32(2); }, "Integer 5000000000 out of range at index 2"},
      {[&] { row.text(0); }, "Invalid column type Integer at index: 0, name: id"},
      {[&] { row.i64(3); }, "Invalid column type Real at index: 3, name: r"},
      {[&] { row.blob(0); }, "Invalid column type Integer at index: 0, name: id"},
      {[&] { row.text(5); }, "Invalid column index: 5"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const db::SqliteError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(SqliteTest, InvalidUtf8TextIsAConversionError) {
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte (80 to BF). The cast
  // stores the bytes as TEXT unchecked, so the fault appears only on reading.
  conn_.execute("INSERT INTO t (id, name) VALUES (1, CAST(x'C328' AS TEXT))");
  auto stmt = conn_.prepare("SELECT name FROM t");
  ASSERT_TRUE(stmt.step());
  EXPECT_THROW(stmt.row().text(0), db::SqliteError);
}

TEST_F(SqliteTest, BindsOptionalsAsNullAndIntegersAsInteger) {
  std::optional<std::string> none;
  std::optional<std::int64_t> some = 7;
  conn_.execute("INSERT INTO t (id, name, n) VALUES (?1, ?2, ?3)", 1, none, some);
  const auto types =
      conn_.prepare("SELECT typeof(name), typeof(n) FROM t").query_row([](const db::Row& r) {
        return r.text(0) + "," + r.text(1);
      });
  EXPECT_EQ(types, "null,integer");
}

TEST_F(SqliteTest, CachedStatementsAreReusedAndBounded) {
  // Each temporary statement returns to the cache at the end of its call, so the next identical
  // text finds it: three runs, one entry.
  for (int i = 0; i < 3; ++i) conn_.execute("INSERT INTO t (name) VALUES (?1)", "x");
  EXPECT_EQ(conn_.cached_statement_count(), 1u);
  // Twenty distinct texts plus the INSERT make 21 candidates for 16 places.
  for (int i = 0; i < 20; ++i) {
    conn_.prepare_cached(fmt::format("SELECT {}", i)).query_row([](const db::Row& r) {
      return r.i64(0);
    });
  }
  EXPECT_EQ(conn_.cached_statement_count(), db::Connection::kDefaultCacheCapacity);
  // Two uses of one statement at once (a nested read) each work.
  auto outer = conn_.prepare_cached("SELECT name FROM t");
  outer.bind_all();
  ASSERT_TRUE(outer.step());
  // outer is still on its first row. Sharing its handle would let the reset inside query_map
  // rewind it, so inner needs a handle of its own.
  auto inner = conn_.prepare_cached("SELECT name FROM t");
  EXPECT_EQ(inner.query_map([](const db::Row& r) { return r.text(0); }).size(), 3u);
}

TEST_F(SqliteTest, NoRowIsReportedAsQueryReturnedNoRows) {
  try {
    conn_.prepare("SELECT id FROM t").query_row([](const db::Row& r) { return r.i64(0); });
    FAIL();
  } catch (const db::SqliteError& e) {
    EXPECT_STREQ(e.what(), "Query returned no rows");
    EXPECT_EQ(e.kind(), db::SqliteError::Kind::NoRows);
  }
}

TEST_F(SqliteTest, TransactionsRollBackUnlessCommitted) {
  {
    db::Transaction tx(conn_);
    conn_.execute("INSERT INTO t (name) VALUES ('dropped')");
  }
  {
    db::Transaction tx(conn_, db::Transaction::Mode::Immediate);
    conn_.execute("INSERT INTO t (name) VALUES ('kept')");
    {
      // Leaving this scope without release() undoes only the inner insert; 'kept' stays pending
      // until the commit.
      db::Savepoint sp(conn_, "inner");
      conn_.execute("INSERT INTO t (name) VALUES ('inner dropped')");
    }
    tx.commit();
  }
  const auto names =
      conn_.prepare("SELECT name FROM t").query_map([](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(SqliteTest, PathWithNulIsRefusedWithoutTouchingFiles) {
  // A C string ends at the NUL, so SQLite would see only the path ending in "a"; the last check
  // shows that no such file was created.
  const std::string bad = (dir_ / "a").string() + std::string(1, '\0') + "b.db";
  EXPECT_THROW(db::Connection::open(std::filesystem::path(bad)), db::SqliteError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

}  // namespace
