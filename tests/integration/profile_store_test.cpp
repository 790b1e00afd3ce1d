// The preset store as the agent opens it at start-up, seen from outside: the files it leaves,
// its rows in agent.db, its stderr, and its operations through profile-probe.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/sha256.hpp"
#include "platform/child_process.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/migration/migration_v1_v2.hpp"
#include "support/agent_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using support::AgentProcess;
using support::TempDir;

namespace profile_store_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;
const fs::path kProfileProbe = PROFILE_PROBE;
const fs::path kRecordProbe = RECORD_PROBE;

std::string read(const fs::path& p) { return support::read_text(p); }

// Makes the parent folders, as tests lay files down before the agent has made any. Binary mode
// keeps the bytes as given, which the later comparisons with read() need.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The data
// folder's name has a space, so its path cannot go unquoted.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Output {
  int status;
  std::string out;
};

// Runs the command through sh and drops its stderr. The status is -1 when the child could not be
// run or did not exit by itself, for example when a signal ended it.
Output run(const std::string& command) {
  Output o{-1, {}};
  auto ran = platform::run_child_reading_output(
      {.argv = {"sh", "-c", command}, .err = platform::ChildStream::null()});
  if (!ran) return o;
  o.out = std::move(ran->out);
  o.status = WIFEXITED(ran->status) ? WEXITSTATUS(ran->status) : -1;
  return o;
}

// Rows of a query, each column as text ("NULL" for null, hex for blobs).
std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
  // Errors are not reported: a failed open or prepare gives no rows, just like a query that
  // matches nothing.
  sqlite3* h = nullptr;
  std::vector<std::vector<std::string>> rows;
  // Opened without the create flag, so a missing database stays missing instead of appearing as an
  // empty file.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back("NULL");
        } else if (sqlite3_column_type(st, i) == SQLITE_BLOB) {
          // Two hex digits per byte, high half first: 0xAF gives "af". The bytes are copied at
          // once because SQLite's pointer holds only until the next step.
          const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
          std::string hex;
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
            static const char* d = "0123456789abcdef";
            hex += d[b[k] >> 4];
            hex += d[b[k] & 15];
          }
          row.push_back(hex);
        } else {
          // SQLite turns numbers into text here, which is why the tests compare versions and
          // counts with strings such as "2".
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  // The statement is finalized first, since sqlite3_close refuses to close a connection that still
  // has one. A null statement is accepted.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// Runs one or more statements separated by semicolons. The ASSERT leaves only this function, so
// the calling test goes on after a failed open.
void exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// Each test has a data folder of its own. The agent runs only inside start_and_stop() or
// start_failing(), so files, rows and probes are looked at after it has ended.
class ProfileStoreStart : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }
  fs::path profiles() const { return data() / "profiles"; }
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", dir_.path().string()}, {"VANTREL_AGENT_LOG", ""}};
  }

  // Starts the agent, waits until it serves, stops it; the stderr text.
  std::string start_and_stop() {
    AgentProcess agent(kAgent, {"run"}, env());
    auto ready = agent.wait_for_log("agent ready");
    EXPECT_TRUE(ready) << agent.stderr_text();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(), 0);
    // Read after the exit, so that lines written during shutdown are included.
    return agent.stderr_text();
  }

  // For starts that are expected to fail: it waits for the end of the process instead of the ready
  // record, and gives its status and stderr.
  support::RunResult start_failing() { return support::run_agent_to_end(kAgent, {"run"}, env()); }

  // Runs one store operation on the test's data folder. The argument is quoted as one word, while
  // extra goes in as it stands, so that it can hold several words such as "--client mcp". The exit
  // status is not looked at: refusals come as JSON with an "error" member.
  json probe(const std::string& op, const std::string& arg = "", const std::string& extra = "") {
    std::string cmd =
        shell_quote(kProfileProbe.string()) + " " + shell_quote(data().string()) + " " + op;
    if (!arg.empty()) cmd += " " + shell_quote(arg);
    if (!extra.empty()) cmd += " " + extra;
    auto o = run(cmd);
    return json::parse(o.out);
  }

  // Maps each path to its content, and folders to a fixed mark, so that two snapshots differ when
  // an entry was added, removed or changed. Rewriting a file with the same bytes does not show.
  std::map<fs::path, std::string> snapshot() const {
    std::map<fs::path, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(profiles())) {
      files[e.path()] = e.is_regular_file() ? read(e.path()) : std::string("<dir>");
    }
    return files;
  }

  TempDir dir_;
};

TEST_F(ProfileStoreStart, EmptyFolderIsLaidOutSeededAndStable) {
  std::string err = start_and_stop();
  EXPECT_NE(err.find("\"PresetStore ready\""), std::string::npos);
  for (const char* sub : {"system", "user/machine", "user/process", "user/filament",
                          "user/extruder", "assets/presets", "snapshots", "suggestions"}) {
    EXPECT_TRUE(fs::is_directory(profiles() / sub)) << sub;
  }
  fs::path key = data() / "state" / "event_hmac_secret";
  // A later test puts a 31-byte key in this place and expects the start to fail.
  EXPECT_EQ(fs::file_size(key), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Rebuilds the seed's archive from the files on disk, to compare its hash with the one recorded
  // in bundles. Member names have the form kind/file name.
  std::vector<profile::bundle::ArchiveEntry> members;
  for (const char* kind : {"machine", "process", "filament", "extruder"}) {
    std::vector<fs::path> files;
    // The iterator promises no order, so the comparison counts on write_tar giving the same
    // archive whatever order the members come in.
    for (const auto& e : fs::directory_iterator(profiles() / "system/vantrel" / kind)) {
      files.push_back(e.path());
    }
    EXPECT_EQ(files.size(), 2u) << kind;
    // Extruder files are counted but are not part of the hashed archive, which leaves three kinds
    // with two files each, six members.
    if (std::string(kind) == "extruder") continue;
    for (const auto& f : files) {
      members.push_back({std::string(kind) + "/" + f.filename().string(), read(f)});
    }
  }
  auto hash = base::sha256(*profile::bundle::write_tar(members));
  std::string hex;
  // Lowercase with two digits per byte, the same form in which query() gives a blob.
  for (auto b : hash) hex += fmt::format("{:02x}", b);

  fs::path db = data() / "agent.db";
  // The times differ from run to run, so the query asks only whether the three are equal; the
  // sixth column is "1" when they are.
  auto bundles =
      query(db,
            "SELECT vendor_id, installed_version, apply_state, source_url, signature_ok, "
            "installed_at = bundle_published_at AND installed_at = apply_step_at, "
            "content_hash, snapshot_path FROM bundles");
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0], (std::vector<std::string>{"vantrel", "seed-2026.10", "committed",
                                                  "embedded", "1", "1", hex, "NULL"}));
  EXPECT_TRUE(query(db, "SELECT * FROM bundle_vendor_state").empty());
  EXPECT_EQ(query(db, "SELECT version FROM schema_meta")[0][0], "2");

  auto schema = probe("schema");
  // The size of the embedded catalog, expected again in the catalog test below; adding or removing
  // a setting means changing both.
  ASSERT_EQ(schema["defs"].size(), 431u);
  for (const auto& d : schema["defs"]) EXPECT_EQ(d.size(), 24u) << d["key"];

  // A second start must find everything in place: no file of the profiles folder changes, and the
  // seed is not entered a second time.
  auto before = snapshot();
  start_and_stop();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM bundles")[0][0], "1");
}

// The faults are laid down one at a time, and each is taken away before the next, so that every
// start fails for the reason its message names.
TEST_F(ProfileStoreStart, FaultyFilesEndTheStartAndStayAsTheyWere) {
  // One byte short of the 32 that a key has. The start must fail and not put a new key in its
  // place.
  write(data() / "state" / "event_hmac_secret", std::string(31, 'k'));
  auto r = start_failing();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("other: event_hmac_secret has wrong size: 31"), std::string::npos) << r.err;
  EXPECT_EQ(read(data() / "state" / "event_hmac_secret"), std::string(31, 'k'));
  fs::remove(data() / "state" / "event_hmac_secret");

  // One version above what the loader supports. A file from a newer program has to end the start
  // and stay byte for byte as it was.
  std::string newer = R"({"schema_version": 3, "id": "11111111-2222-4333-8444-555555555555",
    "kind": "Process", "source": "user", "vendor_id": "u", "display_name": "n", "version": 1,
    "inherits_id": null, "derived_from": null, "values": {},
    "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"})";
  fs::path newer_file = profiles() / "user/process/11111111-2222-4333-8444-555555555555.json";
  write(newer_file, newer);
  r = start_failing();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("schema version mismatch: file is v3, loader supports v2"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read(newer_file), newer);
  fs::remove(newer_file);

  // The JSON breaks off after the colon. The error must name the full path, so that the user can
  // find the file.
  fs::path broken = profiles() / "user/filament/broken.json";
  write(broken, "{\"schema_version\": ");
  r = start_failing();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(broken.string()), std::string::npos) << r.err;
  EXPECT_EQ(read(broken), "{\"schema_version\": ");
}

TEST_F(ProfileStoreStart, CatalogFileOfTheFolderIsInForceABrokenOneIsWarnedAbout) {
  start_and_stop();
  // A catalog in the folder replaces the embedded one as a whole and is not merged with it: after
  // this start there is one definition, not 431.
  write(profiles() / "settings_schema.json",
        R"({"schema_version": 2, "defs": [{"key": "layer_height", "scope": "Process",
            "type": "float", "default": 0.2, "label": "Layer height", "group": "quality"}]})");
  start_and_stop();
  EXPECT_EQ(probe("schema")["defs"].size(), 1u);

  // The empty definition makes the file unusable. Unlike a broken preset this does not end the
  // start: start_and_stop() still expects the agent to become ready, now with a warning.
  write(profiles() / "settings_schema.json", "{\"schema_version\": 2, \"defs\": [{}]}");
  std::string err = start_and_stop();
  EXPECT_NE(err.find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(err.find("settings_schema.json was not loaded; using the embedded catalog"),
            std::string::npos);
  EXPECT_EQ(probe("schema")["defs"].size(), 431u);
}

// Adds a version-1 folder to the start-up fixture. A test calls make_v1(), starts the agent once
// more, which migrates the folder, and checks the result with expect_migrated().
class V1Migration : public ProfileStoreStart {
 protected:
  // The same id is written out in the SQL and in the JSON text of make_v1(); the three have to
  // stay equal.
  static constexpr std::string_view kMachine = "11111111-2222-4333-8444-555555555555";

  // A version-1 folder in use: the agent ran once, then the stamp is taken away, a selection is
  // made and a machine with its nozzle in its own values is laid down.
  void make_v1(const fs::path& folder) {
    // The first run creates the database and the folders that the following steps change.
    start_and_stop();
    // Without its row in schema_meta the database no longer counts as version 2, so the next start
    // migrates.
    exec(data() / "agent.db",
         "DELETE FROM schema_meta; INSERT OR REPLACE INTO active_triple (id, machine_preset_id, "
         "activated_at) VALUES (1, '11111111-2222-4333-8444-555555555555', "
         "'2025-01-01T00:00:00Z')");
    // The nozzle is both a value and a lock of the machine here; the migration has to move it to
    // an extruder preset. The text is kept for the comparison with the backup.
    v1_text_ = R"({"schema_version": 1, "id": "11111111-2222-4333-8444-555555555555",
      "kind": "Machine", "source": "user", "vendor_id": "u", "display_name": "My printer",
      "version": 1, "inherits_id": null, "derived_from": null,
      "values": {"nozzle_diameter": 0.4, "extruder_count": 1},
      "locks": {"nozzle_diameter": "FullyLocked"},
      "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"})";
    write(folder / "user/machine" / (std::string(kMachine) + ".json"), v1_text_);
  }

  void expect_migrated() {
    auto machine = probe("get", json{{"id", kMachine}}.dump());
    EXPECT_FALSE(machine["values"].contains("nozzle_diameter")) << machine;
    EXPECT_EQ(machine["values"]["extruder_count"], 1);
    // The new extruder's id is computed from the machine's id, so the test can work it out instead
    // of searching for it.
    auto extruder_id =
        profile::migration::derived_extruder_id(*record::Uuid::parse(kMachine)).to_string();
    // An extruder_count of 1 gives a list with exactly one slot.
    EXPECT_EQ(machine["values"]["extruder_slots"], json::array({extruder_id}));
    auto extruder = probe("get", json{{"id", extruder_id}}.dump());
    EXPECT_EQ(extruder["values"]["nozzle_diameter"], 0.4);
    EXPECT_EQ(extruder["values"]["role"], "auto");
    // Not in the version-1 file: the migration fills in a zero offset, as it does the role above.
    EXPECT_EQ(extruder["values"]["extruder_offset"], json::array({0.0, 0.0}));
    EXPECT_EQ(extruder["display_name"], "My printer \u2014 autogen extruder");
    // The backup must hold the original text, not a version that was parsed and written again.
    EXPECT_EQ(read(data() / "presets.v1.bak/user/machine" / (std::string(kMachine) + ".json")),
              v1_text_);
    // The stamp taken away by make_v1() is back, so the migration counts as done.
    EXPECT_EQ(query(data() / "agent.db", "SELECT version FROM schema_meta")[0][0], "2");
  }

  std::string v1_text_;
};

TEST_F(V1Migration, MachineIsSplitAndTheBackupKeptByteForByte) {
  make_v1(profiles());
  start_and_stop();
  expect_migrated();
}

TEST_F(V1Migration, SwapInterruptedBetweenTheRenamesKeepsTheBackup) {
  make_v1(profiles());
  // Cut right after the first rename: the only version-1 copy is the backup.
  fs::rename(profiles(), data() / "presets.v1.bak");
  // The marker tells the next start that a swap was begun and not finished. With the profiles
  // folder gone, the start has to work from the backup and must not overwrite it.
  write(data() / "state" / std::string(profile::migration::kSwapMarker), "x");
  start_and_stop();
  // The end state must be the same as after a migration that was not interrupted.
  expect_migrated();
  // The marker goes once the swap is complete, or a later start would take it for interrupted
  // again.
  EXPECT_FALSE(fs::exists(data() / "state" / std::string(profile::migration::kSwapMarker)));
}

TEST_F(ProfileStoreStart, AppendsChainAttributeAndKeepTheirValues) {
  start_and_stop();
  auto first = probe("append", R"({"key": "layer_height", "new_value": 0.2})");
  EXPECT_EQ(first["prev_hmac"], std::string(64, '0'));
  // Each event carries the hmac of the one before it, so the second must name the first's
  // row_hmac. The client option also decides who is recorded: with mcp the actor is "ai", while
  // the first event, made without it, has a NULL client.
  auto second = probe("append", R"({"key": "layer_height", "new_value": 3})", "--client mcp");
  EXPECT_EQ(second["prev_hmac"], first["row_hmac"]);
  fs::path db = data() / "agent.db";
  auto row = query(db, "SELECT actor, client FROM profile_events WHERE id = '" +
                           second["id"].get<std::string>() + "'");
  EXPECT_EQ(row[0], (std::vector<std::string>{"ai", "mcp"}));
  EXPECT_EQ(query(db, "SELECT client FROM profile_events WHERE id = '" +
                          first["id"].get<std::string>() + "'")[0][0],
            "NULL");

  // Numbers are stored as text in one fixed spelling: 3.0 keeps its fraction and does not become
  // 3, a positive exponent gets a plus sign, and a negative one has no leading zero.
  for (auto [in, stored] : std::vector<std::pair<std::string, std::string>>{
           {"3.0", "3.0"}, {"1e16", "1e+16"}, {"0.000001", "1e-6"}}) {
    auto a = probe("append", "{\"new_value\": " + in + "}");
    EXPECT_EQ(query(db, "SELECT new_value FROM profile_events WHERE id = '" +
                            a["id"].get<std::string>() + "'")[0][0],
              stored);
  }
  // The 4097 letters are cut to 4076, and a mark of 14 bytes follows, three for the ellipsis and
  // eleven for [truncated], which makes 4090.
  auto long_reason = probe("append", json{{"reason", std::string(4097, 'r')}}.dump());
  auto reason = query(db, "SELECT reason FROM profile_events WHERE id = '" +
                              long_reason["id"].get<std::string>() + "'")[0][0];
  EXPECT_EQ(reason.size(), 4090u);
  EXPECT_TRUE(reason.ends_with("\u2026[truncated]"));

  // The actor is checked by the table's own constraint, so the refusal arrives as an SQLite error
  // with the constraint's text.
  auto bad = probe("append", R"({"actor": "robot"})");
  EXPECT_EQ(bad["error"]["code"], -32603);
  EXPECT_EQ(
      bad["error"]["message"],
      "sqlite error: CHECK constraint failed: actor IN ('user','ai','vendor_update','system')");
}

TEST(PresetRecordProbe, ShortArrayAndTimeZones) {
  // printf with %s passes the JSON on unchanged. The array ends after version, yet the message
  // counts 9: the next two fields, inherits_id and derived_from, may be absent, as in the second
  // record below, so the first one missed is the tenth, values.
  auto seven =
      run("printf '%s' '[2, \"11111111-2222-4333-8444-555555555555\", \"Process\", "
          "\"user\", \"v\", \"n\", 1]' | " +
          shell_quote(kRecordProbe.string()) + " Preset");
  EXPECT_NE(seven.out.find("invalid length 9, expected struct Preset with 21 elements"),
            std::string::npos)
      << seven.out;
  // Times are brought to UTC and to one spelling: 10:20:30 at +02:00 becomes 08:20:30Z, and the
  // space between date and time becomes a T.
  auto zoned =
      run("printf '%s' '{\"schema_version\": 2, \"id\": \"11111111-2222-4333-8444-555555555555\", "
          "\"kind\": \"Process\", \"source\": \"user\", \"vendor_id\": \"v\", \"display_name\": "
          "\"n\", \"version\": 1, \"values\": {}, \"created_at\": \"2025-03-01 10:20:30+02:00\", "
          "\"updated_at\": \"2025-03-01T08:20:30Z\"}' | " +
          shell_quote(kRecordProbe.string()) + " Preset");
  EXPECT_NE(zoned.out.find("\"created_at\":\"2025-03-01T08:20:30Z\""), std::string::npos)
      << zoned.out;
}

}  // namespace
}  // namespace profile_store_test
