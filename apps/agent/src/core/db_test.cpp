#include "core/db.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/db_testing.hpp"
#include "core/schema.hpp"

namespace {

using db::testing::DbTest;
using db::testing::LogCapture;
using db::testing::TempDir;

// Returned as a set, so comparing it ignores creation order but catches both a missing and an
// unexpected name. SQLite's internal tables and automatic indexes are filtered out.
std::set<std::string> names_of(db::Connection& conn, std::string_view type) {
  auto rows =
      conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'")
          .query_map([](const db::Row& r) { return r.text(0); }, type);
  return {rows.begin(), rows.end()};
}

std::vector<std::string> columns_of(db::Connection& conn, std::string_view table) {
  return conn.prepare(fmt::format("PRAGMA table_info({})", table)).query_map([](const db::Row& r) {
    return r.text(1);
  });
}

// Automatic indexes have a NULL sql, and joining NULL would make the whole line NULL, so COALESCE
// keeps their names in the text. The sort makes two snapshots comparable.
std::string schema_text(db::Connection& conn) {
  std::string out;
  for (auto& s : conn.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM "
                              "sqlite_master ORDER BY type, name")
                     .query_map([](const db::Row& r) { return r.text(0); })) {
    out += s + "\n";
  }
  return out;
}

std::int64_t count(db::Connection& conn, std::string_view sql) {
  return conn.prepare(sql).query_row([](const db::Row& r) { return r.i64(0); });
}

// The comparisons are exact, so a table or index added to the schema scripts has to be added here
// as well.
TEST_F(DbTest, FreshFileHasEveryTableIndexAndTheFreeApplyLock) {
  EXPECT_EQ(names_of(conn_, "table"), (std::set<std::string>{"printers",
                                                             "jobs",
                                                             "parameter_adjustments",
                                                             "generation_chats",
                                                             "print_experience",
                                                             "profile_events",
                                                             "suggestions",
                                                             "bundles",
                                                             "bundle_vendor_state",
                                                             "validation_state",
                                                             "active_triple",
                                                             "apply_lock",
                                                             "active_set",
                                                             "active_set_slots",
                                                             "active_set_stashed_slots",
                                                             "active_set_spools",
                                                             "physical_calibration",
                                                             "rx517_machine_passport",
                                                             "rx517_machine_calibration",
                                                             "rx517_material_calibration",
                                                             "schema_meta",
                                                             "filament_catalog"}));
  EXPECT_EQ(
      names_of(conn_, "index"),
      (std::set<std::string>{
          "idx_jobs_printer", "idx_jobs_state", "idx_param_adj_job", "idx_generation_chats_updated",
          "idx_pe_preset", "idx_pe_ts", "idx_pe_key", "idx_sg_target", "idx_sg_status",
          "idx_bd_vendor", "idx_stashed_slot", "idx_pc_printer",
          "idx_rx517_machine_calibration_active", "idx_rx517_material_calibration_active",
          "idx_filament_catalog_material", "idx_filament_catalog_source"}));
  EXPECT_EQ(count(conn_,
                  "SELECT COUNT(*) FROM apply_lock WHERE id = 1 AND held_by IS NULL AND "
                  "acquired_at IS NULL"),
            1);
  // The count above proves the free row exists; this one proves there is no other beside it.
  EXPECT_EQ(count(conn_, "SELECT COUNT(*) FROM apply_lock"), 1);
  EXPECT_EQ(
      conn_.prepare("PRAGMA journal_mode").query_row([](const db::Row& r) { return r.text(0); }),
      "wal");
  // The busy time-out and foreign key enforcement are settings of the connection, not of the file,
  // so they show that this connection was set up.
  EXPECT_EQ(count(conn_, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(count(conn_, "PRAGMA foreign_keys"), 1);
}

TEST_F(DbTest, SecondRunChangesNothing) {
  const auto before = schema_text(conn_);
  db::init_schema(conn_, {});
  EXPECT_EQ(schema_text(conn_), before);
  // The same again through a second connection while the first is still open, this time passing
  // the owner check as well.
  auto second = db::open(db_path(), {});
  EXPECT_EQ(schema_text(second), before);
  EXPECT_EQ(count(second, "SELECT COUNT(*) FROM apply_lock"), 1);
}

TEST_F(DbTest, ConstraintsOfTheSchemaAreEnforced) {
  // These two rows are what later statements collide with: the address 'h' is taken, and job j1
  // keeps printer p1 from being deleted.
  conn_.execute("INSERT INTO printers (id, name, address, added_at) VALUES ('p1', 'A', 'h', 1)");
  conn_.execute("INSERT INTO jobs (id, printer_id, state) VALUES ('j1', 'p1', 'queued')");
  // The first four offer id 2 to tables whose single row has id 1. The middle ones use a word
  // outside a column's allowed set, and the last three break the unique address and the foreign
  // key in both directions.
  const std::vector<std::string> refused = {
      "INSERT INTO apply_lock (id) VALUES (2)",
      "INSERT INTO active_set (id, activated_at) VALUES (2, 't')",
      "INSERT INTO active_triple (id, activated_at) VALUES (2, 't')",
      "INSERT INTO schema_meta (id, version, migrated_at) VALUES (2, 1, 't')",
      "INSERT INTO print_experience (job_id, quality) VALUES ('j1', 'great')",
      "INSERT INTO suggestions (id, target_preset_id, target_key, suggested_value, confidence, "
      "reason, evidence, status, created_at, expires_at, created_by) VALUES ('s', 'p', 'k', 'v', "
      "1, 'r', '[]', 'maybe', 't', 't', 'u')",
      "INSERT INTO profile_events (id, ts, actor, op, prev_hmac, row_hmac) VALUES ('e', 't', "
      "'robot', 'set_value', x'00', x'00')",
      "INSERT INTO parameter_adjustments (job_id, printer_id, timestamp, actor, parameter_kind, "
      "new_value) VALUES ('j1', 'p1', 1, 'robot', 'k', 1)",
      "INSERT INTO bundles (id, vendor_id, installed_version, installed_at, bundle_published_at, "
      "apply_state, apply_step_at, signature_ok, content_hash, source_url) VALUES ('b', 'v', '1', "
      "'t', 't', 'done', 't', 1, x'00', 'u')",
      "INSERT INTO filament_catalog (key, source, vendor, name, material, created_at, "
      "updated_at) VALUES ('k', 'cloud', 'v', 'n', 'm', 't', 't')",
      "INSERT INTO printers (id, name, address, added_at) VALUES ('p2', 'B', 'h', 1)",
      "INSERT INTO jobs (id, printer_id, state) VALUES ('j2', 'nobody', 'queued')",
      "DELETE FROM printers WHERE id = 'p1'",
  };
  for (const auto& sql : refused) {
    EXPECT_THROW(conn_.execute(sql), db::SqliteError) << sql;
  }
  const std::string calib =
      "INSERT INTO rx517_machine_calibration (id, machine_id, hardware_id, nozzle_mm, "
      "schema_version, payload_json, created_at, updated_at, updated_by, active) VALUES "
      "(?1, 'm', 'h', 0.4, 1, '{}', 't', 't', 'u', ?2)";
  // c1 becomes the active calibration, so c2 with the same machine, hardware and nozzle is refused
  // as a second active one. c3 and c4 are both inactive and may coexist.
  conn_.execute(calib, "c1", 1);
  EXPECT_THROW(conn_.execute(calib, "c2", 1), db::SqliteError);
  conn_.execute(calib, "c3", 0);
  conn_.execute(calib, "c4", 0);
}

TEST(DbOpen, OlderFileGainsTheNewColumnsAndKeepsItsRows) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  {
    // A plain connection, so that the file holds just the old tables below and none of the current
    // schema. The scope closes it before db::open runs.
    auto old = db::Connection::open(path);
    old.execute_batch(R"sql(
      CREATE TABLE printers (id TEXT PRIMARY KEY, name TEXT NOT NULL, address TEXT NOT NULL,
          kind TEXT NOT NULL DEFAULT 'klipper', api_key_keystore_ref TEXT,
          added_at INTEGER NOT NULL, UNIQUE(address));
      CREATE TABLE jobs (id TEXT PRIMARY KEY, printer_id TEXT NOT NULL, project_hash TEXT,
          gcode_hash TEXT, state TEXT NOT NULL, started_at INTEGER, finished_at INTEGER,
          error TEXT, opt_in_uploaded INTEGER NOT NULL DEFAULT 0,
          FOREIGN KEY (printer_id) REFERENCES printers(id));
      CREATE TABLE active_set (id INTEGER PRIMARY KEY CHECK (id = 1), machine_preset_id TEXT,
          process_preset_id TEXT, extruder_count INTEGER NOT NULL DEFAULT 1,
          activated_at TEXT NOT NULL);
      CREATE TABLE profile_events (id TEXT PRIMARY KEY, ts TEXT NOT NULL,
          actor TEXT NOT NULL CHECK(actor IN ('user','ai','vendor_update','system')),
          preset_id TEXT, key TEXT, prev_value TEXT, new_value TEXT, op TEXT NOT NULL,
          reason TEXT, pii_flag INTEGER NOT NULL DEFAULT 0, linked_job_id TEXT,
          linked_suggestion_id TEXT, printer_instance_id TEXT, prev_hmac BLOB NOT NULL,
          row_hmac BLOB NOT NULL);
      INSERT INTO printers (id, name, address, added_at) VALUES ('p1', 'Old', '127.10.0.5', 7);
      INSERT INTO jobs (id, printer_id, state, started_at) VALUES ('j1', 'p1', 'completed', 8);
      INSERT INTO active_set (id, extruder_count, activated_at) VALUES (1, 2, 't');
      INSERT INTO profile_events (id, ts, actor, op, prev_hmac, row_hmac)
          VALUES ('e1', '2026-01-01T00:00:00Z', 'user', 'set_value', x'00', x'01');
    )sql");
  }
  // The first pass adds the missing columns; the second meets them already present and must
  // neither fail nor alter the rows.
  for (int run = 0; run < 2; ++run) {
    auto conn = db::open(path, {});
    const auto printers = columns_of(conn, "printers");
    EXPECT_NE(std::find(printers.begin(), printers.end(), "camera_url"), printers.end());
    // "Old1" is the kept name followed by 1 for a NULL camera_url.
    EXPECT_EQ(conn.prepare("SELECT name, camera_url IS NULL FROM printers")
                  .query_row([](const db::Row& r) { return r.text(0) + std::to_string(r.i64(1)); }),
              "Old1");
    // The old job row gets the new column's default, an empty JSON list, not NULL.
    EXPECT_EQ(
        conn.prepare("SELECT preset_ids FROM jobs WHERE id = 'j1'").query_row([](const db::Row& r) {
          return r.text(0);
        }),
        "[]");
    // Reads as 2/1/1: the stored extruder count is untouched, spool_count takes its default of 1,
    // and the final 1 means print_head is NULL.
    EXPECT_EQ(conn.prepare("SELECT extruder_count, spool_count, print_head IS NULL FROM "
                           "active_set")
                  .query_row([](const db::Row& r) {
                    return fmt::format("{}/{}/{}", r.i64(0), r.i64(1), r.i64(2));
                  }),
              "2/1/1");
    // An event recorded before the column existed keeps NULL for its client.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM profile_events WHERE client IS NULL"), 1);
  }
}

TEST(DbOpen, AddColumnIfMissingToleratesOnlyDuplicates) {
  TempDir dir;
  auto conn = db::Connection::open(dir.path() / "x.db");
  conn.execute_batch("CREATE TABLE t (a TEXT)");
  db::add_column_if_missing(conn, "t", "b", "INTEGER NOT NULL DEFAULT 3");
  // Repeating the call raises SQLite's duplicate column error, which is swallowed; the table still
  // ends with just a and b.
  db::add_column_if_missing(conn, "t", "b", "INTEGER NOT NULL DEFAULT 3");
  EXPECT_EQ(columns_of(conn, "t"), (std::vector<std::string>{"a", "b"}));
  // The error for a missing table does not mention a duplicate column, so it is thrown on.
  EXPECT_THROW(db::add_column_if_missing(conn, "missing_table", "b", "TEXT"), db::SqliteError);
}

TEST(DbOpen, SeedsAreLoggedAndTheirFailuresDoNotStopTheStartUp) {
  TempDir dir;
  LogCapture log;
  int catalog_calls = 0;
  // The spool seed runs first and throws. The catalog seed must still be called, since each one
  // catches its own failure.
  db::Seeders failing{
      .seed_spools = [](db::Connection&) -> std::int64_t {
        throw db::SqliteError(db::SqliteError::Kind::Sqlite, 1, 1, "no such table: slots");
      },
      .seed_catalog = [&](db::Connection&) -> std::int64_t {
        ++catalog_calls;
        return 9;
      },
  };
  auto conn = db::open(dir.path() / "agent.db", failing);
  EXPECT_EQ(catalog_calls, 1);
  const auto warn = log.with_message("active_set: посев катушек не удался");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "no such table: slots");
  const auto info = log.with_message("filament catalog: bundled seed applied");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["seeded"], 9);

  // Now the roles are swapped. Zero spools is logged nowhere, unlike a catalog result, which is
  // logged whatever the number. The plain runtime_error shows that failures other than SQLite's
  // are caught too.
  db::Seeders quiet{
      .seed_spools = [](db::Connection&) -> std::int64_t { return 0; },
      .seed_catalog = [](db::Connection&) -> std::int64_t { throw std::runtime_error("bad seed"); },
  };
  db::init_schema(conn, quiet);
  EXPECT_EQ(log.with_message("active_set: катушки заведены по слотам").size(), 0u);
  const auto failed = log.with_message("filament catalog: bundled seed failed (continuing)");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "bad seed");
}

TEST(DbOpen, UserRowsStoredAsSystemAreClaimedAtTheNextStart) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  {
    auto conn = db::open(path, {});
    const std::string insert =
        "INSERT INTO filament_catalog (key, source, vendor, name, material, created_at, "
        "updated_at) VALUES (?1, ?2, 'v', 'n', 'PLA', 't', 't')";
    // Only this key begins with the five characters "user."; userx.other shares the word but not
    // the dot. All three are inserted after the first opening did its claiming, so the change is
    // left to the next one.
    conn.execute(insert, "user.mine", "system");
    conn.execute(insert, "generic.pla", "system");
    conn.execute(insert, "userx.other", "system");
  }
  LogCapture log;
  auto conn = db::open(path, {});
  const auto claimed = log.with_message(
      "filament catalog: user.* rows an import stored as system now belong to the user");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0]["claimed"], 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM filament_catalog WHERE source = 'user'"), 1);
  EXPECT_EQ(conn.prepare("SELECT source FROM filament_catalog WHERE key = 'user.mine'")
                .query_row([](const db::Row& r) { return r.text(0); }),
            "user");
}

// The chain of an opening's failure, outermost first.
std::vector<std::string> open_failure(const std::filesystem::path& path) {
  // An opening that succeeds returns an empty chain, which fails the callers' comparison instead
  // of ending the test.
  try {
    db::open(path, {});
  } catch (...) {
    return base::chain(std::current_exception());
  }
  return {};
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DbOpen, UnopenableFileFailsNamingItAndNulPathTouchesNothing) {
  TempDir dir;
  // SQLite can create a missing file but not a missing folder, so this opening has to fail.
  const auto missing = dir.path() / "missing" / "agent.db";
  EXPECT_EQ(open_failure(missing),
            (std::vector<std::string>{"opening the database " + missing.string(),
                                      "unable to open database file"}));
  // The NUL is appended as a counted string because a literal would stop at it. If the path were
  // cut there, a file named "a" would appear and the empty-folder check below would catch it.
  const std::string bad = (dir.path() / "a").string() + std::string(1, '\0') + "b";
  EXPECT_THROW(db::open(std::filesystem::path(bad), {}), base::Error);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file another program made, or one a newer agent stamped, is refused before anything is
// written into it; the failure names the file.
TEST(DbOpen, ForeignOrNewerFileIsRefusedAndLeftAsItWas) {
  // In the table cases the cause names the first missing column in the agent's order:
  // profile_events has id, so ts is reported; jobs has id, so printer_id is. Stamps 3 and 7 both
  // lie above the known version 2.
  const struct {
    std::string name;
    std::string sql;  // run on the file after an agent opening when `agent_first`
    bool agent_first;
    std::string cause;
  } cases[] = {
      {"same table name, other columns",
       "CREATE TABLE profile_events (id TEXT PRIMARY KEY, body TEXT);"
       "INSERT INTO profile_events VALUES ('a', 'b');",
       false, "not this agent's database: table profile_events has no column ts"},
      {"other tables only", "CREATE TABLE notes (id INTEGER, text TEXT);", false,
       "not this agent's database: it holds none of the agent's tables"},
      {"agent tables and a foreign one of an agent name",
       "DROP TABLE jobs; CREATE TABLE jobs (id TEXT, total REAL);", true,
       "not this agent's database: table jobs has no column printer_id"},
      {"stamped by a newer agent", "INSERT OR REPLACE INTO schema_meta VALUES (1, 3, 't');", true,
       "written by a newer agent: store version 3, this agent knows up to version 2"},
      {"a newer agent's stamp beside an active selection",
       "INSERT OR REPLACE INTO schema_meta VALUES (1, 7, 't'); INSERT INTO active_triple (id, "
       "machine_preset_id, activated_at) VALUES (1, 'm', 't');",
       true, "written by a newer agent: store version 7, this agent knows up to version 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "agent.db";
    if (c.agent_first) {
      auto conn = db::open(path, {});
      // A file without a write-ahead log, so that its bytes are all in the one file.
      conn.execute_batch("PRAGMA journal_mode = DELETE;");
    }
    {
      // The plain connection applies the SQL without any owner check, and its scope ends before
      // the bytes are read.
      auto conn = db::Connection::open(path);
      conn.execute_batch(c.sql);
    }
    const auto before = bytes_of(path);
    // The chain has two links: the wrapper that names the file and the reason from check_owner.
    EXPECT_EQ(open_failure(path),
              (std::vector<std::string>{"opening the database " + path.string(), c.cause}));
    EXPECT_EQ(bytes_of(path), before);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      files.push_back(e.path().filename().string());
    }
    // No log or journal file may stay behind either; a refused file keeps its folder as it was.
    EXPECT_EQ(files, std::vector<std::string>{"agent.db"});
  }
}

TEST(DbOpen, FileThatIsNoDatabaseFailsNamingIt) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  // A page's worth of x lacks the header that a SQLite file starts with, and the refusal must
  // leave those bytes alone.
  std::ofstream(path) << std::string(4096, 'x');
  EXPECT_EQ(open_failure(path), (std::vector<std::string>{"opening the database " + path.string(),
                                                          "file is not a database"}));
  EXPECT_EQ(bytes_of(path), std::string(4096, 'x'));
}

// Two agents starting at once on a fresh folder: while one holds the new file's lock, the other
// waits for it instead of failing with "database is locked".
TEST(DbOpen, AFreshFileLockedByAnotherStartIsWaitedFor) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  auto other = db::Connection::open(path);
  // The exclusive transaction keeps the core tables uncommitted and blocks the opening below until
  // the thread commits.
  other.execute_batch("BEGIN EXCLUSIVE;");
  other.execute_batch(db::schema::kCoreTables);
  // 200 ms is well within the 5000 ms busy time-out. The thread borrows the connection by
  // reference, so it is joined before the connection goes out of scope, and the main thread does
  // not touch it meanwhile.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.execute_batch("COMMIT;");
  });
  // Not the ASSERT form: a fatal failure would return before the join, and destroying a joinable
  // thread terminates the program.
  EXPECT_NO_THROW(db::open(path, {}));
  release.join();
}

// A savepoint outside any transaction is the transaction itself: begun deferred, its first write
// after a read would fail at once beside another connection's writer instead of waiting.
TEST_F(DbTest, ASavepointThatReadsThenWritesWaitsForAnotherConnectionsWriter) {
  // The read comes before the write on purpose, since that order is what a deferred transaction
  // cannot wait through.
  auto read_then_write = [this] {
    db::Savepoint sp(conn_, "reads_then_writes");
    (void)count(conn_, "SELECT COUNT(*) FROM generation_chats");
    conn_.execute(
        "INSERT INTO generation_chats (id, title, created_at, updated_at, payload) "
        "VALUES ('c', 't', 1, 1, 'p')");
    // Releasing the outermost savepoint commits, so the row is there to be counted afterwards.
    sp.release();
  };
  EXPECT_TRUE(db::testing::waits_for_a_writer(conn_, db_path(), read_then_write));
  EXPECT_EQ(count(conn_, "SELECT COUNT(*) FROM generation_chats"), 1);
  EXPECT_FALSE(conn_.in_transaction());
  {
    // Leaves its scope without release, so the delete is rolled back: the row is still counted and
    // no transaction stays open.
    db::Savepoint dropped(conn_, "dropped");
    conn_.execute("DELETE FROM generation_chats");
  }
  EXPECT_EQ(count(conn_, "SELECT COUNT(*) FROM generation_chats"), 1);
  EXPECT_FALSE(conn_.in_transaction());
}

TEST(DbOpen, SharedHandleSerialisesItsUsers) {
  TempDir dir;
  auto shared = db::shared(db::open(dir.path() / "agent.db", {}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value because it changes while the threads run; it also
    // keeps the ids apart, from 0-0 to 3-24.
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 25; ++i) {
        // The guard lives for one pass of the loop, so the lock is given up after each insert and
        // the threads can interleave.
        auto conn = shared->lock();
        conn->execute(
            "INSERT INTO generation_chats (id, title, created_at, updated_at, payload) "
            "VALUES (?1, 't', 1, 1, 'p')",
            fmt::format("{}-{}", t, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads of 25 inserts make 100. The temporary guard holds the lock until the whole
  // expression has been evaluated.
  EXPECT_EQ(count(shared->lock().get(), "SELECT COUNT(*) FROM generation_chats"), 100);
}

}  // namespace

namespace {

// The log of a large write is checkpointed into the file; what the log kept of its size is given
// back at the next write instead of staying taken on the volume.
TEST(DbOpen, TheWriteAheadLogGivesBackItsSpaceAfterACheckpoint) {
  db::testing::TempDir dir;
  auto conn = db::open(dir.path() / "agent.db", {});
  conn.execute_batch("CREATE TABLE filler(b BLOB)");
  {
    // One transaction, because a checkpoint can only run once it commits. 1200 blobs of 4096 bytes
    // are 4915200 bytes, which takes the log past the 4194304 checked below.
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    for (int i = 0; i < 1200; ++i) conn.execute("INSERT INTO filler VALUES (zeroblob(4096))");
    tx.commit();
  }
  const auto wal = dir.path() / "agent.db-wal";
  EXPECT_GT(std::filesystem::file_size(wal), 4u << 20);
  conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
  // A checkpoint copies the pages but leaves the log file's length alone. The next write starts
  // the log over from its beginning, and that is when the size limit cuts it to at most 262144
  // bytes.
  conn.execute("INSERT INTO filler VALUES (zeroblob(16))");
  EXPECT_LE(std::filesystem::file_size(wal), static_cast<std::uintmax_t>(db::kJournalSizeLimit));
}

}  // namespace

namespace {

// The error_code overload does not throw, so a log file that does not exist counts as size 0.
std::uintmax_t wal_size(const std::filesystem::path& db_file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db_file.string() + "-wal", ec);
  return ec ? 0 : size;
}

// Many small commits, as a first start's seeding makes: the log was written into the file only
// at some 4 MB, all of a small volume, while the file itself stayed at a page.
TEST(DbOpen, TheLogIsWrittenIntoTheFileEveryFewHundredKiB) {
  db::testing::TempDir dir;
  const auto path = dir.path() / "agent.db";
  auto conn = db::open(path, {});
  conn.execute_batch("CREATE TABLE filler(b BLOB)");
  std::uintmax_t largest = 0;
  for (int i = 0; i < 400; ++i) {
    // Each insert commits by itself, giving the automatic checkpoint 400 chances to run; the size
    // is sampled after each to find the peak.
    conn.execute("INSERT INTO filler VALUES (zeroblob(4000))");
    largest = std::max(largest, wal_size(path));
  }
  // Twice 64 pages of 4096 bytes is 524288. The margin leaves room for the frame headers and for
  // the commit that crosses the threshold.
  EXPECT_LE(largest, 2u * static_cast<std::uintmax_t>(db::kWalAutocheckpointPages) * 4096u);
  // About 1600000 bytes were written, so more than 1 MiB must already be in the main file and not
  // in the log.
  EXPECT_GT(std::filesystem::file_size(path), 1u << 20);
}

// A write that meets a full volume ("database or disk is full"; here the file's page limit
// stands in for the volume) gives the log back as soon as no transaction is open: a failure
// outside a transaction at once, one inside it when it rolls back. Before, the log kept its
// size, the space the user had to free for the next start.
TEST(DbOpen, AFullVolumeGivesTheLogBack) {
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside a transaction" : "outside one");
    db::testing::TempDir dir;
    const auto path = dir.path() / "agent.db";
    auto conn = db::open(path, {});
    conn.execute_batch("CREATE TABLE filler(b BLOB)");
    for (int i = 0; i < 20; ++i) conn.execute("INSERT INTO filler VALUES (zeroblob(4000))");
    // Makes sure there is a log to give back; otherwise a final size of 0 would prove nothing.
    ASSERT_GT(wal_size(path), 0u);
    const auto pages =
        conn.prepare("PRAGMA page_count").query_row([](const db::Row& r) { return r.i64(0); });
    // A 4000-byte blob fills about one page, so a limit four pages above the current count is
    // reached well before the 20 further inserts are done.
    conn.execute_batch(fmt::format("PRAGMA max_page_count = {}", pages + 4));
    bool full = false;
    try {
      // Declared inside the try block so that unwinding destroys it, and rolls it back, before the
      // checks after the catch look at the log.
      std::optional<db::Transaction> tx;
      if (in_transaction) tx.emplace(conn, db::Transaction::Mode::Immediate);
      for (int i = 0; i < 20; ++i) conn.execute("INSERT INTO filler VALUES (zeroblob(4000))");
    } catch (const db::SqliteError& e) {
      full = e.disk_full();
      EXPECT_EQ(std::string(e.what()), "database or disk is full");
    }
    // Also fails when nothing was thrown, since the flag is set only in the catch.
    ASSERT_TRUE(full);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(wal_size(path), 0u);
    // What committed before the failure stays; a transaction cut short leaves nothing of its own.
    const auto rows = count(conn, "SELECT count(*) FROM filler");
    // Inside the transaction all new inserts vanish, leaving exactly the first 20. Outside one,
    // the inserts that still fitted had committed separately and remain.
    if (in_transaction) {
      EXPECT_EQ(rows, 20);
    } else {
      EXPECT_GT(rows, 20);
    }
  }
}

}  // namespace
