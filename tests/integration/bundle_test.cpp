// Profile bundles through the test-keys agent: local imports signed with the test vendor key,
// the shipped row, the apply lock and the start-up's settling of a crashed apply.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "platform/child_process.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"
#include "profile/profile_testing.hpp"
#include "requests/preset_params.hpp"
#include "support/agent_process.hpp"
#include "support/fake_lumen.hpp"
#include "support/rpc_reply.hpp"
#include "support/rpc_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace bundle_test {
namespace {

// The agent built with the test trust manifest, which trusts the keys below.
const fs::path kAgent = TESTKEYS_AGENT_EXECUTABLE;
const fs::path kKeys = fs::path(AGENT_SOURCE_DIR) / "tests/support/lumen/keys";
const std::string kPreset = "filament/0f8fad5b-d9cb-469f-a165-70867728950e.json";
const std::string kBundleEvent = "agent.bundle.event";

std::string read(const fs::path& p) { return support::read_text(p); }
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
void sh(const std::string& command) {
  auto ran = platform::run_child({.argv = {"sh", "-c", command}});
  ASSERT_TRUE(ran && platform::exited_cleanly(*ran)) << command;
}
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}
// Sets or clears the immutable flag of a folder; false where the file system or the process
// cannot.
bool set_immutable(const fs::path& folder, bool on) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class Bundles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!deferred_start_) start();
  }
  bool deferred_start_ = false;

  void start() {
    rpc_.reset();
    std::vector<std::string> args{"run"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    agent_ = std::make_unique<support::AgentProcess>(kAgent, args, env());
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    auto endpoint = json::parse(read(data() / "agent.endpoint"));
    rpc_ = std::make_unique<support::RpcSession>(port, endpoint["token"], "ui-test",
                                                 std::chrono::seconds(10));
  }

  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir_.path().string()},
                                           {"VANTREL_AGENT_LOG", ""}};
    for (const auto& [name, value] : extra_env_) env[name] = value;
    return env;
  }

  // The row's apply state as stored, read while no agent runs.
  std::string apply_state(const std::string& bundle_id) {
    sqlite3* db = nullptr;
    std::string state;
    if (sqlite3_open((data() / "agent.db").c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT apply_state FROM bundles WHERE id = ?1", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, bundle_id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return state;
  }

  // Stages a bundle, stops the agent and leaves what a crash mid-commit of its apply leaves: the
  // row in committing, the apply's snapshot, the old user folder (holding marker.txt) moved
  // aside into the pivot and no `user`.
  struct Crash {
    std::string bundle_id;
    fs::path snapshot, pivot;
  };
  Crash crash_mid_commit() {
    auto good = make_bundle("good", "vantrel", "2026.11", "{\"x\":1}");
    EXPECT_TRUE(import(good).contains("result"));
    std::string bundle_id = result("bundle.check_updates")[0]["id"];
    agent_.reset();
    fs::path profiles = data() / "profiles";
    Crash c{bundle_id, profiles / "snapshots/2026-06-01T00-00-00+00-00",
            profiles / "pivot.2026-06-01T00-00-01+00-00"};
    fs::create_directories(c.snapshot);
    sh("tar --zstd -cf '" + (c.snapshot / "system.tar.zst").string() + "' -C '" +
       (profiles / "system").string() + "' .");
    write(profiles / "user/marker.txt", "mine");
    sh("tar --zstd -cf '" + (c.snapshot / "user.tar.zst").string() + "' -C '" +
       (profiles / "user").string() + "' .");
    write(c.snapshot / "manifest.json",
          R"({"op":"bundle_apply","bundle_version":"2026.11","vendor_id":"vantrel"})");
    fs::create_directories(c.pivot);
    fs::rename(profiles / "user", c.pivot / "user-old");
    sql("UPDATE bundles SET apply_state = 'committing' WHERE id = '" + bundle_id + "'");
    // The apply held its lock when it stopped.
    sql("UPDATE apply_lock SET held_by = 'bundle.apply_update#" + bundle_id +
        "', acquired_at = '2026-06-01T00:00:00+00:00' WHERE id = 1");
    return c;
  }
  fs::path work() const { return dir_.path() / "work"; }

  // Bundle events that come before the reply are kept by the session, for events_of.
  json call(const std::string& method, json params) {
    json reply = rpc_->call(method, std::move(params));
    if (!reply.contains("id"))
      ADD_FAILURE() << "no reply to " << method << "\n" << agent_->stderr_text();
    return reply;
  }
  json result(const std::string& method, json params = json::object()) {
    json reply = call(method, std::move(params));
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply["result"];
  }
  std::string error(const std::string& method, json params = json::object()) {
    json reply = call(method, std::move(params));
    return support::error_text(reply);
  }
  void sql(const std::string& statement) {
    EXPECT_EQ(support::exec_sql(data() / "agent.db", statement), "") << statement;
  }

  // A bundle archive packed by GNU tar and zstd, and its .sig signed by `key` over the canonical
  // signed message; `hash_of` lets a test sign a hash other than the archive's.
  struct Made {
    fs::path tar, sig;
  };
  Made make_bundle(const std::string& name, const std::string& vendor, const std::string& version,
                   const std::string& content, const std::string& key = "vendor",
                   std::optional<std::string> hash_override = std::nullopt) {
    fs::path src = work() / (name + ".src");
    write(src / "index.json", "{}");
    write(src / kPreset, content);
    Made m{work() / (name + ".tar.zst"), work() / (name + ".sig")};
    sh("tar --zstd -cf '" + m.tar.string() + "' -C '" + src.string() + "' index.json " + kPreset);
    auto archive = *profile::bundle::write_tar({{"index.json", "{}"}, {kPreset, content}});
    std::string hash = hash_override.value_or(base::sha256_hex(archive));
    json message = {{"bundle_version", version},
                    {"content_hash", hash},
                    {"schema_version", 1},
                    {"vendor_id", vendor}};
    write(work() / (name + ".msg"), message.dump());
    sh("openssl pkeyutl -sign -rawin -inkey '" + (kKeys / (key + ".pem")).string() + "' -in '" +
       (work() / (name + ".msg")).string() + "' -out '" + (work() / (name + ".raw")).string() +
       "'");
    sh("base64 -w0 '" + (work() / (name + ".raw")).string() + "' > '" +
       (work() / (name + ".b64")).string() + "'");
    json sig = {{"signing_key_id", "vantrel-vendor-key-1"},
                {"ed25519_sig", read(work() / (name + ".b64"))},
                {"signed_message", message}};
    write(m.sig, sig.dump());
    return m;
  }
  // The shipped preset again, as a signed update of its vendor.
  Made shipped_preset_update() {
    auto shipped =
        profile::testing::preset(fs::path(kPreset).stem().string(), record::PresetKind::Filament,
                                 record::PresetSource::System);
    return make_bundle("good", "vantrel", "2026.11", requests::write_preset_file(shipped));
  }
  // `count` user process presets, their ids from `id_prefix` (eight hex digits), written while no
  // agent runs: a user folder an apply takes long enough over for something to meet it midway.
  void write_user_presets(int count, std::string_view id_prefix) {
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("{}-0000-4000-8000-{:012d}", id_prefix, i);
      write(data() / "profiles/user/process" / (id + ".json"),
            R"({"schema_version": 2, "id": ")" + id +
                R"(", "kind": "Process", "source": "user", "vendor_id": "u", "display_name": "p)" +
                std::to_string(i) +
                R"(", "version": 1, "inherits_id": null, "derived_from": null, "values": {},
              "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"})");
    }
  }
  json import(const Made& m) {
    return call("bundle.import_local",
                {{"tar_path", m.tar.string()}, {"sig_path", m.sig.string()}});
  }
  // Moves the bundle events the session has kept into events_.
  void keep_events() {
    for (auto& e : rpc_->take(kBundleEvent)) events_.push_back(std::move(e));
  }
  // The events of one kind received so far. The poller announces sync_disabled on its own
  // once after start-up, before or after hello, so a test counts only the kind it waits for.
  std::vector<json> events_of(const std::string& kind) {
    keep_events();
    std::vector<json> out;
    for (const auto& e : events_) {
      if (e["kind"] == kind) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> extra_args_;
  std::map<std::string, std::string> extra_env_;
  support::TempDir dir_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::unique_ptr<support::RpcSession> rpc_;
  // The bundle events received so far, in order; wait_event takes out the one it returns.
  std::vector<json> events_;
};

TEST_F(Bundles, ShippedRowAndSignedLocalImports) {
  json installed = result("bundle.list_installed");
  ASSERT_EQ(installed.size(), 1u) << installed;
  EXPECT_EQ(installed[0]["vendor_id"], "vantrel");
  EXPECT_EQ(installed[0]["installed_version"], "seed-2026.10");
  EXPECT_EQ(installed[0]["apply_state"], "committed");
  EXPECT_EQ(installed[0]["source_url"], "embedded");
  EXPECT_EQ(installed[0]["content_hash_hex"].get<std::string>().size(), 64u);

  auto good = make_bundle("good", "vantrel", "2026.11", "{\"x\":1}");
  json reply = import(good);
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"],
            (json{{"bundle_version", "2026.11"}, {"ok", true}, {"vendor_id", "vantrel"}}));
  json staged = result("bundle.check_updates");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]["apply_state"], "staged");
  EXPECT_EQ(staged[0]["source_url"], "local://" + good.tar.string());
  EXPECT_EQ(read(data() / "profiles/.staging/vantrel/2026.11" / kPreset), "{\"x\":1}");
  auto available = events_of("available");
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0], (json{{"bundle_id", staged[0]["id"]},
                                {"bundle_version", "2026.11"},
                                {"kind", "available"},
                                {"vendor_id", "vantrel"}}));

  // A signature over another hash, a key of the wrong role, a folder-escaping vendor.
  auto tampered =
      make_bundle("tampered", "vantrel", "2026.12", "{}", "vendor", std::string(64, '0'));
  EXPECT_EQ(error("bundle.import_local",
                  {{"tar_path", tampered.tar.string()}, {"sig_path", tampered.sig.string()}}),
            "-32603 content_hash mismatch (sig vs local)");
  auto meta_signed = make_bundle("meta", "vantrel", "2026.12", "{}", "meta");
  EXPECT_THAT(error("bundle.import_local", {{"tar_path", meta_signed.tar.string()},
                                            {"sig_path", meta_signed.sig.string()}}),
              "-32603 signature invalid: ed25519: signature does not verify with this key");
  auto escaping = make_bundle("escaping", "../x", "1", "{}");
  EXPECT_EQ(error("bundle.import_local",
                  {{"tar_path", escaping.tar.string()}, {"sig_path", escaping.sig.string()}}),
            "-32603 io: vendor id or bundle version is not a plain folder name");
  EXPECT_FALSE(fs::exists(data() / "profiles/x"));
  EXPECT_FALSE(fs::exists(data() / "profiles/.staging/x"));
  auto older = make_bundle("older", "vantrel", "2026.10", "{}");
  EXPECT_EQ(error("bundle.import_local",
                  {{"tar_path", older.tar.string()}, {"sig_path", older.sig.string()}}),
            "-32603 bundle downgrade: 2026.10 < max_seen 2026.11");
  EXPECT_EQ(result("bundle.list_installed").size(), 2u);
  EXPECT_EQ(error("bundle.Rollback"), "-32603 unknown bundle method: bundle.Rollback");
  EXPECT_EQ(error("bundle.import_local", json::object()), "-32603 tar_path required");
}

// Two imports of one version share the staging folder: the older row must not install the newer
// row's files under its own content hash.
TEST_F(Bundles, AnOlderImportOfAVersionIsRefusedOnceTheVersionIsStagedAgain) {
  const std::string preset_id = fs::path(kPreset).stem();
  auto content = [&](const std::string& name) {
    auto p = profile::testing::preset(preset_id, record::PresetKind::Filament,
                                      record::PresetSource::System);
    p.display_name = name;
    return requests::write_preset_file(p);
  };
  ASSERT_TRUE(
      import(make_bundle("first", "vantrel", "2026.11", content("first"))).contains("result"));
  ASSERT_TRUE(
      import(make_bundle("second", "vantrel", "2026.11", content("second"))).contains("result"));
  auto available = events_of("available");
  ASSERT_EQ(available.size(), 2u);
  const std::string first = available[0]["bundle_id"];
  const std::string second = available[1]["bundle_id"];
  const fs::path installed = data() / "profiles/system/vantrel" / kPreset;

  const std::string refusal = "-32603 io: the staged files of bundle " + first +
                              " (vantrel 2026.11) are not the ones it was staged with "
                              "(content_hash mismatch); stage the bundle again";
  EXPECT_EQ(error("bundle.preview_apply", {{"bundle_id", first}}), refusal);
  EXPECT_EQ(error("bundle.apply_update", {{"bundle_id", first}}), refusal);
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(result("bundle.list_snapshots"), json::array());
  std::map<std::string, std::string> states;
  for (const auto& r : result("bundle.list_installed")) states[r["id"]] = r["apply_state"];
  EXPECT_EQ(states[first], "staged");
  EXPECT_EQ(states[second], "staged");

  // The newer row still holds its own files.
  result("bundle.preview_apply", {{"bundle_id", second}});
  result("bundle.apply_update", {{"bundle_id", second}});
  EXPECT_EQ(read(installed), content("second"));
}

TEST_F(Bundles, HeldLockRefusesUntilARestartClearsIt) {
  sql("UPDATE apply_lock SET held_by = 'bundle.apply_update#gone' WHERE id = 1");
  EXPECT_EQ(error("preset.activate", json::object()),
            "-32004 busy: another bundle operation is in progress");
  EXPECT_EQ(error("bundle.rollback", {{"snapshot_ts", "x"}}),
            "-32603 busy: another bundle operation is in progress");
  agent_.reset();
  start();
  EXPECT_EQ(error("bundle.rollback", {{"snapshot_ts", "x"}}), "-32603 io: snapshot x not found");
  EXPECT_EQ(agent_->stderr_text().find("apply lock"), std::string::npos) << agent_->stderr_text();
}

TEST_F(Bundles, ACrashedApplyIsSettledAtTheNextStart) {
  auto crash = crash_mid_commit();
  start();
  EXPECT_EQ(read(data() / "profiles/user/marker.txt"), "mine");
  EXPECT_FALSE(fs::exists(crash.pivot));
  for (const auto& r : result("bundle.list_installed")) {
    if (r["id"] == crash.bundle_id) {
      EXPECT_EQ(r["apply_state"], "failed");
    }
  }
  EXPECT_EQ(error("bundle.rollback", {{"snapshot_ts", "x"}}), "-32603 io: snapshot x not found");
  // Settled quietly: the row's state tells of it, no log line does.
  EXPECT_EQ(agent_->stderr_text().find("bundle apply"), std::string::npos) << agent_->stderr_text();
}

// While another process holds the data folder mid-apply (here the test, holding the folder's
// lock over what an apply mid-commit has on disk), a second start took the apply for a cut one
// and restored it under the running apply. Now it ends naming the holder and settles nothing;
// once the folder is free, the next start settles the cut apply.
TEST_F(Bundles, AStartBesideAnApplyInProgressSettlesNothing) {
  auto crash = crash_mid_commit();
  const int held = ::open(data().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto refused = support::run_agent_to_end(kAgent, {"run"}, env());
  ::close(held);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(last_line(refused.err), "Error: the data folder " + data().string() +
                                        " is in use by another agent (process id " +
                                        std::to_string(::getpid()) + ")");
  EXPECT_EQ(apply_state(crash.bundle_id), "committing");
  EXPECT_TRUE(fs::exists(crash.pivot / "user-old" / "marker.txt"));
  EXPECT_TRUE(fs::exists(crash.snapshot / "user.tar.zst"));
  EXPECT_FALSE(fs::exists(data() / "profiles" / "user"));

  start();
  EXPECT_EQ(read(data() / "profiles/user/marker.txt"), "mine");
  EXPECT_EQ(apply_state(crash.bundle_id), "failed");
}

// A real apply over 300 user presets while a second agent is started on the folder: the second
// took the running apply for a cut one and restored under it (the apply failed "Directory not
// empty", 83 of 300 presets left). Now the second ends at once, however far the apply has got,
// and the apply completes with every preset.
TEST_F(Bundles, AStartDuringAnApplyIsRefusedAndTheApplyCompletes) {
  agent_.reset();
  write_user_presets(300, "5b000000");
  start();
  ASSERT_EQ(result("preset.list", {{"source", "user"}}).size(), 300u);
  auto good = shipped_preset_update();
  ASSERT_TRUE(import(good).contains("result"));
  std::string bundle_id = result("bundle.check_updates")[0]["id"];
  const int applying = rpc_->send("bundle.apply_update", json{{"bundle_id", bundle_id}});
  auto refused = support::run_agent_to_end(kAgent, {"run"}, env());
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(last_line(refused.err), "Error: the data folder " + data().string() +
                                        " is in use by another agent (process id " +
                                        std::to_string(agent_->pid()) + ")");
  json applied = rpc_->reply(applying);
  EXPECT_TRUE(applied.contains("result")) << applied << agent_->stderr_text();
  EXPECT_EQ(result("preset.list", {{"source", "user"}}).size(), 300u);
  std::map<std::string, std::string> states;
  for (const auto& r : result("bundle.list_installed")) states[r["id"]] = r["apply_state"];
  EXPECT_EQ(states[bundle_id], "committed");
  agent_.reset();
  start();
  EXPECT_EQ(result("preset.list", {{"source", "user"}}).size(), 300u);
}

// The agent stopped while an apply runs: the stop ends the connection but lets the apply run to
// its end before the services stop, and exits cleanly; the next start finds the apply done (or,
// when the stop came before the request was read, not begun) and every user preset there.
TEST_F(Bundles, AStopDuringAnApplyExitsCleanlyAndKeepsThePresets) {
  agent_.reset();
  write_user_presets(300, "5c000000");
  start();
  auto good = shipped_preset_update();
  ASSERT_TRUE(import(good).contains("result"));
  std::string bundle_id = result("bundle.check_updates")[0]["id"];
  rpc_->send("bundle.apply_update", json{{"bundle_id", bundle_id}});
  agent_->signal(SIGTERM);
  auto status = agent_->wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the agent did not stop";
  EXPECT_EQ(*status, 0) << agent_->stderr_text();
  rpc_.reset();
  agent_.reset();
  start();
  EXPECT_EQ(result("preset.list", {{"source", "user"}}).size(), 300u);
  std::map<std::string, std::string> states;
  for (const auto& r : result("bundle.list_installed")) states[r["id"]] = r["apply_state"];
  EXPECT_TRUE(states[bundle_id] == "committed" || states[bundle_id] == "staged")
      << states[bundle_id];
}

// The old user folder cannot be moved back: the start ends with the rename's error, creates no
// empty `user` over the pivot, and the next start, once the folder can move, brings it back.
TEST_F(Bundles, APivotThatCannotMoveBackStopsTheStartAndKeepsThePresets) {
  agent_.reset();
  fs::path profiles = data() / "profiles";
  write(profiles / "user/marker.txt", "mine");
  fs::path pivot = profiles / "pivot.2026-06-01T00-00-01+00-00";
  fs::create_directories(pivot);
  fs::rename(profiles / "user", pivot / "user-old");

  // Root ignores folder permissions, but not an immutable folder.
  const bool as_root = ::geteuid() == 0;
  int refused = as_root ? EPERM : EACCES;
  auto block = [&](bool on) {
    if (!as_root) {
      std::error_code ec;
      const auto perms = on ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all;
      fs::permissions(pivot, perms, ec);
      return !ec;
    }
    return set_immutable(pivot / "user-old", on);
  };
  if (!block(true)) GTEST_SKIP() << "the file system keeps no immutable flag here";
  struct Unblock {
    std::function<bool(bool)> f;
    ~Unblock() { f(false); }
  } unblock{block};

  auto r = support::run_agent_to_end(kAgent, {"run"}, env());
  EXPECT_EQ(r.status, 1) << r.err;
  const std::error_code refusal(refused, std::generic_category());
  EXPECT_EQ(last_line(r.err),
            "Error: " + profile::bundle::layout::io_error(pivot / "user-old", refusal).text());
  EXPECT_FALSE(fs::exists(profiles / "user"));

  block(false);
  start();
  EXPECT_EQ(read(profiles / "user/marker.txt"), "mine");
  EXPECT_FALSE(fs::exists(pivot));
}

// A snapshot that cannot be restored stops the start with the archive's error; the row stays in
// its intermediate state, and once the archive is whole again the next start restores it.
TEST_F(Bundles, ASnapshotThatCannotBeRestoredStopsTheStart) {
  auto crash = crash_mid_commit();
  fs::path profiles = data() / "profiles";
  fs::path archive = crash.snapshot / "user.tar.zst";
  fs::path kept = work() / "user.tar.zst";
  fs::copy_file(archive, kept);
  write(archive, "not an archive");
  auto expected = profile::bundle::snapshot::restore_dir_archive(archive, work() / "probe");
  ASSERT_FALSE(expected);

  auto r = support::run_agent_to_end(kAgent, {"run"}, env());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(last_line(r.err), "Error: " + expected.error().text());
  EXPECT_EQ(read(profiles / "user/marker.txt"), "mine");  // the pivot was put back first
  EXPECT_EQ(apply_state(crash.bundle_id), "committing");

  fs::copy_file(kept, archive, fs::copy_options::overwrite_existing);
  start();
  EXPECT_EQ(read(profiles / "user/marker.txt"), "mine");
  for (const auto& r : result("bundle.list_installed")) {
    if (r["id"] == crash.bundle_id) {
      EXPECT_EQ(r["apply_state"], "failed");
    }
  }
  // Settled quietly: the row's state tells of it, no log line does.
  EXPECT_EQ(agent_->stderr_text().find("bundle apply"), std::string::npos) << agent_->stderr_text();
}

// The agent syncing from the fake Lumen service, its test clock at 2026-06-01.
class SyncedBundles : public Bundles {
 protected:
  SyncedBundles() {
    deferred_start_ = true;
    extra_args_ = {"--lumen-url", lumen_.base_url(), "--accept-new-lumen-url",
                   "--i-understand-risk"};
    extra_env_ = {{"REVAZI_PROFILE_BUNDLE_SYNC_ENABLED", "1"},
                  {"VANTREL_TEST_BUNDLE_CLOCK", "2026-06-01T00:00:00Z"}};
  }

  // The next event of `kind`, from those already received or arriving within the read time-out.
  json wait_event(const std::string& kind) {
    keep_events();
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["kind"] == kind) {
          json e = *it;
          events_.erase(it);
          return e;
        }
      }
      json next = rpc_->next(kBundleEvent);
      if (next.is_null()) break;
      events_.push_back(std::move(next));
    }
    ADD_FAILURE() << "no " << kind << " event\n" << agent_->stderr_text();
    return json::object();
  }

  // Packs `members` (relative name -> bytes) with GNU tar and zstd, as the service would.
  support::LumenBundle pack(const std::string& vendor, const std::string& version,
                            const std::map<std::string, std::string>& members) {
    fs::path src = work() / (vendor + "-" + version + ".src");
    fs::remove_all(src);
    std::vector<profile::bundle::ArchiveEntry> entries;
    std::string names;
    for (const auto& [name, bytes] : members) {
      write(src / name, bytes);
      entries.push_back({name, bytes});
      names += " '" + name + "'";
    }
    fs::path tar = work() / (vendor + "-" + version + ".tar.zst");
    sh("tar --zstd -cf '" + tar.string() + "' -C '" + src.string() + "'" + names);
    support::LumenBundle b;
    b.vendor_id = vendor;
    b.version = version;
    b.archive = read(tar);
    b.content_hash = base::sha256_hex(*profile::bundle::write_tar(entries));
    return b;
  }

  support::FakeLumen lumen_{kKeys};
};

const std::string kMachine1 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01";
const std::string kProcess1 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01";
const std::string kProcess2 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b02";
const std::string kProcess3 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b03";   // replaces kProcess2
const std::string kFilament2 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c02";  // withdrawn
const std::string kUser1 = "5b000000-0000-4000-8000-000000000001";
const std::string kUser2 = "5b000000-0000-4000-8000-000000000002";
const std::string kUser3 = "5b000000-0000-4000-8000-000000000003";

TEST_F(SyncedBundles, ASyncedBundleIsPreviewedAppliedAndRolledBack) {
  start();
  fs::path profiles = data() / "profiles";
  fs::path vendor = profiles / "system/vantrel";
  // User presets derived from shipped ones: one keeps an override, one follows a replaced
  // parent, one loses its parent.
  auto user_preset = [&](const std::string& id, record::PresetKind kind, const std::string& parent,
                         record::SettingValues values) {
    auto p = profile::testing::preset(id, kind);
    p.inherits_id = profile::testing::id(parent);
    p.values = std::move(values);
    write(profiles / "user" / (kind == record::PresetKind::Process ? "process" : "filament") /
              (id + ".json"),
          requests::write_preset_file(p));
  };
  user_preset(kUser1, record::PresetKind::Process, kProcess1, {{"wall_loops", 7}});
  user_preset(kUser2, record::PresetKind::Process, kProcess2, {});
  user_preset(kUser3, record::PresetKind::Filament, kFilament2, {{"filament_vendor", "Mine"}});

  // The new bundle: process 1 changes two values, process 2 becomes process 3, filament 2 goes.
  std::map<std::string, std::string> members;
  for (const char* kind : {"machine", "process", "filament"}) {
    for (const auto& e : fs::directory_iterator(vendor / kind)) {
      members[std::string(kind) + "/" + e.path().filename().string()] = read(e.path());
    }
  }
  json p1 = json::parse(members["process/" + kProcess1 + ".json"]);
  p1["values"]["wall_loops"] = 9;
  p1["values"]["layer_height"] = 0.3;
  members["process/" + kProcess1 + ".json"] = p1.dump(2);
  json p3 = json::parse(members["process/" + kProcess2 + ".json"]);
  p3["id"] = kProcess3;
  members.erase("process/" + kProcess2 + ".json");
  members["process/" + kProcess3 + ".json"] = p3.dump(2);
  members.erase("filament/" + kFilament2 + ".json");
  members["index.json"] = json{{"supersedes", {{kProcess2, kProcess3}}}}.dump();
  std::string catalog =
      read(fs::path(AGENT_SOURCE_DIR) / "apps/agent/src/profile/settings/settings_schema.json") +
      "\n";
  members["settings_schema.json"] = catalog;
  lumen_.publish(pack("vantrel", "2026.11", members));

  result("bundle.check_updates");  // wakes the poller at once
  json available = wait_event("available");
  EXPECT_EQ(available["vendor_id"], "vantrel");
  EXPECT_EQ(available["bundle_version"], "2026.11");
  std::string bundle_id = available["bundle_id"];
  json staged = result("bundle.check_updates");
  ASSERT_EQ(staged.size(), 1u) << staged;
  EXPECT_EQ(staged[0]["id"], bundle_id);
  EXPECT_EQ(staged[0]["apply_state"], "staged");

  json preview = result("bundle.preview_apply", {{"bundle_id", bundle_id}});
  for (const char* list : {"orphaned", "reparented", "passthrough_changed", "kept_user_override"}) {
    EXPECT_FALSE(preview[list].empty()) << list << ": " << preview;
  }
  json applied = result("bundle.apply_update",
                        {{"bundle_id", bundle_id},
                         {"per_key_decisions", {{kUser1, {{"wall_loops", "take_vendor"}}}}}});
  EXPECT_EQ(applied, preview);
  json event = wait_event("applied");
  EXPECT_EQ(event["orphaned_count"], applied["orphaned"].size());
  EXPECT_EQ(event["reparented_count"], applied["reparented"].size());
  EXPECT_EQ(event["passthrough_changed_count"], applied["passthrough_changed"].size());
  EXPECT_EQ(event["kept_user_override_count"], applied["kept_user_override"].size());
  EXPECT_TRUE(agent_->wait_for_log("PresetStore reloaded after bundle apply/rollback"));

  for (const auto& r : result("bundle.list_installed")) {
    if (r["id"] == bundle_id) {
      EXPECT_EQ(r["apply_state"], "committed");
    }
  }
  // One reload, told once.
  const std::string log = agent_->stderr_text();
  const std::string reloaded = "PresetStore reloaded after bundle apply/rollback";
  EXPECT_EQ(log.find(reloaded), log.rfind(reloaded)) << log;
  EXPECT_EQ(read(profiles / "settings_schema.json"), catalog);
  EXPECT_TRUE(fs::exists(vendor / "process" / (kProcess3 + ".json")));
  EXPECT_FALSE(fs::exists(vendor / "process" / (kProcess2 + ".json")));
  json user1 = json::parse(read(profiles / "user/process" / (kUser1 + ".json")));
  EXPECT_FALSE(user1["values"].contains("wall_loops"));
  json user2 = json::parse(read(profiles / "user/process" / (kUser2 + ".json")));
  EXPECT_EQ(user2["inherits_id"], kProcess3);
  json user3 = json::parse(read(profiles / "user/filament" / (kUser3 + ".json")));
  EXPECT_EQ(user3["inherits_id"], kFilament2);
  EXPECT_EQ(user3["archived_resolved"]["filament_vendor"], "Mine");
  EXPECT_EQ(error("bundle.apply_update", {{"bundle_id", bundle_id}}),
            "-32603 io: bundle " + bundle_id + " not in state staged");

  // Back to the state before the apply.
  json snapshots = result("bundle.list_snapshots");
  ASSERT_EQ(snapshots.size(), 1u) << snapshots;
  std::string name = fs::path(snapshots[0]["snapshot_path"].get<std::string>()).filename();
  for (const char* bad : {"../user", "a/b", ".."}) {
    EXPECT_EQ(error("bundle.rollback", {{"snapshot_ts", bad}}),
              std::string("-32603 io: snapshot ") + bad + " not found");
  }
  EXPECT_EQ(result("bundle.rollback", {{"snapshot_ts", name}}), (json{{"ok", true}}));
  json rolled = wait_event("rolled_back");
  EXPECT_EQ(rolled["snapshot_ts"], name);
  EXPECT_THAT(rolled["pre_rollback_snapshot_ts"].get<std::string>(),
              ::testing::EndsWith(".pre_rollback"));
  EXPECT_TRUE(fs::exists(vendor / "process" / (kProcess2 + ".json")));
  user2 = json::parse(read(profiles / "user/process" / (kUser2 + ".json")));
  EXPECT_EQ(user2["inherits_id"], kProcess2);
  // Every request went to the fake, none elsewhere.
  EXPECT_GE(lumen_.count("/profiles/v1/keys"), 2u);
  EXPECT_EQ(lumen_.count("/bundles/vantrel/2026.11.tar.zst"), 1u);
}

TEST_F(SyncedBundles, AnExpiredVendorKeyFailsTheBundle) {
  extra_env_["VANTREL_TEST_BUNDLE_CLOCK"] = "2027-01-01T00:00:00Z";
  lumen_.publish(pack("vantrel", "2026.11", {{"index.json", "{}"}, {kPreset, "{}"}}));
  start();
  result("bundle.check_updates");
  json failed = wait_event("failed");
  EXPECT_EQ(failed["reason"],
            "signature invalid: key vantrel-vendor-key-1 not trusted for role VendorBundle");
  EXPECT_EQ(result("bundle.list_installed").size(), 1u);
}

TEST_F(SyncedBundles, SwitchedOffTheServiceHearsNothing) {
  extra_env_.erase("REVAZI_PROFILE_BUNDLE_SYNC_ENABLED");
  extra_env_["VANTREL_AGENT_LOG"] = "debug";
  start();
  EXPECT_THAT(agent_->stderr_text(),
              ::testing::HasSubstr("VantrelLumen bundle sync poller disabled (set "
                                   "REVAZI_PROFILE_BUNDLE_SYNC_ENABLED=1 to enable)"));
  result("bundle.check_updates");
  EXPECT_EQ(result("bundle.disable_sync"), (json{{"ok", true}}));
  EXPECT_EQ(result("bundle.disable_sync"), (json{{"ok", true}}));
  EXPECT_EQ(wait_event("sync_disabled"), (json{{"kind", "sync_disabled"}}));
  EXPECT_EQ(wait_event("sync_disabled"), (json{{"kind", "sync_disabled"}}));
  // The poller's look at the start and its look at the check's wake each find the sync off, and
  // say so once they have decided to ask nothing; a request made instead ends the wait too.
  const std::string off = "bundle sync off: nothing checked";
  auto looks = [&] {
    const std::string log = agent_->stderr_text();
    std::size_t n = 0;
    for (auto at = log.find(off); at != std::string::npos; at = log.find(off, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(support::HttpTestServer::wait_until(
      [&] { return looks() >= 2 || !lumen_.requests().empty(); }, std::chrono::seconds(60)))
      << agent_->stderr_text();
  EXPECT_TRUE(lumen_.requests().empty());
}

}  // namespace
}  // namespace bundle_test
