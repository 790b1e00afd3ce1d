// A data folder whose database this agent must not write into: one a newer agent stamped, or a
// file of another program. The start ends naming the file, and the folder is left as it was.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "data_folder_testing.hpp"
#include "support/agent_process.hpp"

namespace fs = std::filesystem;
using support::AgentProcess;
using support::TempDir;

namespace data_folder_stores_test {
namespace {

using data_folder_testing::kAgent;
using data_folder_testing::start_once;

// Every entry under the folder with its kind and, for a file, its bytes; the lock file's bytes
// are the process id of whoever holds the folder, which a refused start did.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    if (rel == "agent.lock") {
      out[rel] = "the lock";
      continue;
    }
    if (e.is_directory()) {
      out[rel] = "folder";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The entries that differ between two snapshots, by name.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, what] : before) {
    const auto it = after.find(name);
    if (it == after.end() || it->second != what) out.push_back(name);
  }
  for (const auto& [name, what] : after) {
    if (!before.contains(name)) out.push_back(name);
  }
  return out;
}

void refused_unchanged(const TempDir& dir, const std::string& cause) {
  const auto before = snapshot(support::data_folder(dir));
  const auto r = support::run_agent_to_end(kAgent, {"run"}, support::agent_env(dir));
  EXPECT_EQ(r.status, 1) << r.err;
  const auto at = r.err.rfind("Error: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(at), "Error: opening the database " +
                                  (support::data_folder(dir) / "agent.db").string() +
                                  "\n\nCaused by:\n    " + cause + "\n");
  EXPECT_EQ(changed(before, snapshot(support::data_folder(dir))), std::vector<std::string>{});
}

// A folder a newer agent used: with presets active the old start moved the preset folder to a
// backup and rewrote every preset; with none it stamped its own version over the newer one.
TEST(DataFolderStores, NewerAgentsStoreIsRefusedAndLeftAsItWas) {
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "presets active" : "none active");
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(start_once(dir));
    {
      auto conn = db::Connection::open(support::data_folder(dir) / "agent.db");
      conn.execute_batch(
          "INSERT OR REPLACE INTO schema_meta VALUES (1, 3, '2027-01-01T00:00:00Z')");
      if (active) {
        conn.execute_batch(
            "INSERT OR REPLACE INTO active_triple (id, machine_preset_id, activated_at) VALUES "
            "(1, '11111111-2222-4333-8444-555555555555', '2027-01-01T00:00:00Z')");
      }
    }
    refused_unchanged(
        dir, "written by a newer agent: store version 3, this agent knows up to version 2");
    EXPECT_FALSE(fs::exists(support::data_folder(dir) / "presets.v1.bak"));
  }
}

// A stamp that is no version (0, -1, 2.5, a text) was taken for version 1: a store with presets
// active was converted (its machines split again) and every one was stamped 2 without a word.
// They are refused as a newer one is.
TEST(DataFolderStores, AStampThatIsNoVersionIsRefusedAndLeftAsItWas) {
  for (const std::string stamp : {"-1", "0", "2.5", "'two'"}) {
    for (const bool active : {true, false}) {
      SCOPED_TRACE(stamp + (active ? ", presets active" : ", none active"));
      TempDir dir;
      ASSERT_NO_FATAL_FAILURE(start_once(dir));
      {
        auto conn = db::Connection::open(support::data_folder(dir) / "agent.db");
        conn.execute_batch("INSERT OR REPLACE INTO schema_meta VALUES (1, " + stamp +
                           ", '2027-01-01T00:00:00Z')");
        if (active) {
          conn.execute_batch(
              "INSERT OR REPLACE INTO active_triple (id, machine_preset_id, activated_at) VALUES "
              "(1, '11111111-2222-4333-8444-555555555555', '2027-01-01T00:00:00Z')");
        }
      }
      refused_unchanged(
          dir, "not a store version this agent knows: " + stamp + " (it knows versions 1 to 2)");
      EXPECT_FALSE(fs::exists(support::data_folder(dir) / "presets.v1.bak"));
    }
  }
}

// No stamp, yet the user's presets are of version 2: the stamp is lost, and the store is none
// this agent can tell. Taken for version 1, its machines were split again; it is refused, and a
// version-1 folder (presets of version 1, no stamp) is still converted (V1Migration).
TEST(DataFolderStores, AStoreOfVersionTwoWithoutItsStampIsRefused) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_once(dir));
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const fs::path profiles = support::data_folder(dir) / "profiles";
  std::ofstream(profiles / "user" / "machine" / (id + ".json"))
      << R"({"schema_version": 2, "id": ")" << id << R"(",
    "kind": "Machine", "source": "user", "vendor_id": "u", "display_name": "My printer",
    "version": 1, "inherits_id": null, "derived_from": null,
    "values": {"extruder_count": 1, "extruder_slots": ["22222222-2222-4333-8444-555555555555"]},
    "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"})";
  {
    auto conn = db::Connection::open(support::data_folder(dir) / "agent.db");
    conn.execute_batch(
        "DELETE FROM schema_meta; INSERT OR REPLACE INTO active_triple (id, machine_preset_id, "
        "activated_at) VALUES (1, '" +
        id + "', '2027-01-01T00:00:00Z')");
  }
  // The database gains what every opening checks (its tables, its seeds) before the preset
  // store is judged; the stamp and the presets stay as they were.
  auto before = snapshot(support::data_folder(dir));
  before.erase("agent.db");
  const auto r = support::run_agent_to_end(kAgent, {"run"}, support::agent_env(dir));
  EXPECT_EQ(r.status, 1) << r.err;
  const auto at = r.err.rfind("Error: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(at), "Error: opening the preset store in " + profiles.string() +
                                  "\n\nCaused by:\n    schema migration failed: no store version "
                                  "is recorded, yet the user's presets are of version 2 (" +
                                  id + "): this agent does not know the store's form\n");
  auto after = snapshot(support::data_folder(dir));
  after.erase("agent.db");
  EXPECT_EQ(changed(before, after), std::vector<std::string>{});
  auto conn = db::Connection::open(support::data_folder(dir) / "agent.db");
  EXPECT_EQ(conn.prepare("SELECT count(*) FROM schema_meta").query_row([](const db::Row& row) {
    return row.i64(0);
  }),
            0);
}

TEST(DataFolderStores, DatabaseOfAnotherProgramIsNotWrittenInto) {
  const struct {
    std::string name;
    std::string sql;  // empty: the file is no database at all
    std::string cause;
  } cases[] = {
      {"a table of the agent's name with other columns",
       "CREATE TABLE profile_events (id TEXT PRIMARY KEY, body TEXT)",
       "not this agent's database: table profile_events has no column ts"},
      {"tables of its own", "CREATE TABLE notes (id INTEGER, body TEXT)",
       "not this agent's database: it holds none of the agent's tables"},
      {"no database", "", "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(support::data_folder(dir));
    const auto file = support::data_folder(dir) / "agent.db";
    if (c.sql.empty()) {
      std::ofstream(file) << std::string(8192, 'q');
    } else {
      db::Connection::open(file).execute_batch(c.sql);
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const auto r = support::run_agent_to_end(kAgent, {"run"}, support::agent_env(dir));
    EXPECT_EQ(r.status, 1) << r.err;
    const auto at = r.err.rfind("Error: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at), "Error: opening the database " + file.string() +
                                    "\n\nCaused by:\n    " + c.cause + "\n");
    std::ifstream after(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), bytes);
    EXPECT_FALSE(fs::exists(support::data_folder(dir) / "agent.endpoint"));
  }
}

}  // namespace
}  // namespace data_folder_stores_test
