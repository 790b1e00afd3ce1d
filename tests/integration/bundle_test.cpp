// Profile bundles through the test-keys agent: local imports signed with the test vendor key,
// the shipped row, the apply lock and the start-up's settling of a crashed apply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/store.hpp"
#include "support/agent_process.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kAgent = AGENT_EXECUTABLE;
const fs::path kKeys = fs::path(AGENT_SOURCE_DIR) / "tests/support/lumen/keys";
const std::string kPreset = "filament/0f8fad5b-d9cb-469f-a165-70867728950e.json";

std::string read(const fs::path& p) { return support::read_text(p); }
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class Bundles : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    ws_.reset();
    agent_ = std::make_unique<support::AgentProcess>(
        kAgent, std::vector<std::string>{"run"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", dir_.path().string()},
                                           {"VANTREL_AGENT_LOG", ""}});
    auto ready = agent_->wait_for_log("agent ready");
    ASSERT_TRUE(ready) << agent_->stderr_text();
    auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    ws_ = std::make_unique<support::WsClient>(port);
    auto endpoint = json::parse(read(data() / "agent.endpoint"));
    auto hello = ws_->call({{"jsonrpc", "2.0"},
                            {"id", 0},
                            {"method", "hello"},
                            {"params", {{"token", endpoint["token"]}, {"client_id", "ui-test"}}}});
    ASSERT_TRUE(hello.contains("result")) << hello;
  }

  fs::path data() const { return dir_.path() / "Vantrel Ruridu"; }
  fs::path work() const { return dir_.path() / "work"; }

  json call(const std::string& method, json params) {
    // Notifications (bundle events) may come before the reply.
    ws_->send(json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}.dump());
    while (auto text = ws_->recv()) {
      json message = json::parse(*text);
      if (message.contains("id")) return message;
      events_.push_back(message["params"]);
    }
    ADD_FAILURE() << "no reply to " << method << "\n" << agent_->stderr_text();
    return json::object();
  }
  json result(const std::string& method, json params = json::object()) {
    json reply = call(method, std::move(params));
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply["result"];
  }
  std::string error(const std::string& method, json params = json::object()) {
    json reply = call(method, std::move(params));
    if (!reply.contains("error")) return "no error: " + reply.dump();
    return std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "agent.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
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
    std::string hash = hash_override.value_or(
        profile::bundle::store::encode_hex(profile::bundle::sha256(archive)));
    json message = {{"bundle_version", version}, {"content_hash", hash}, {"schema_version", 1},
                    {"vendor_id", vendor}};
    write(work() / (name + ".msg"), message.dump());
    sh("openssl pkeyutl -sign -rawin -inkey '" + (kKeys / (key + ".pem")).string() + "' -in '" +
       (work() / (name + ".msg")).string() + "' -out '" + (work() / (name + ".raw")).string() + "'");
    sh("base64 -w0 '" + (work() / (name + ".raw")).string() + "' > '" +
       (work() / (name + ".b64")).string() + "'");
    json sig = {{"signing_key_id", "vantrel-vendor-key-1"},
                {"ed25519_sig", read(work() / (name + ".b64"))},
                {"signed_message", message}};
    write(m.sig, sig.dump());
    return m;
  }
  json import(const Made& m) {
    return call("bundle.import_local", {{"tar_path", m.tar.string()}, {"sig_path", m.sig.string()}});
  }

  support::TempDir dir_;
  std::unique_ptr<support::AgentProcess> agent_;
  std::unique_ptr<support::WsClient> ws_;
  int id_ = 0;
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
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (json{{"bundle_id", staged[0]["id"]}, {"bundle_version", "2026.11"},
                              {"kind", "available"}, {"vendor_id", "vantrel"}}));

  // A signature over another hash, a key of the wrong role, a folder-escaping vendor.
  auto tampered = make_bundle("tampered", "vantrel", "2026.12", "{}", "vendor",
                              std::string(64, '0'));
  EXPECT_EQ(error("bundle.import_local",
                  {{"tar_path", tampered.tar.string()}, {"sig_path", tampered.sig.string()}}),
            "-32603 content_hash mismatch (sig vs local)");
  auto meta_signed = make_bundle("meta", "vantrel", "2026.12", "{}", "meta");
  EXPECT_THAT(error("bundle.import_local",
                    {{"tar_path", meta_signed.tar.string()}, {"sig_path", meta_signed.sig.string()}}),
              ::testing::StartsWith("-32603 signature invalid: ed25519: "));
  auto escaping = make_bundle("escaping", "../x", "1", "{}");
  EXPECT_THAT(error("bundle.import_local",
                    {{"tar_path", escaping.tar.string()}, {"sig_path", escaping.sig.string()}}),
              ::testing::HasSubstr("not a plain folder name"));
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

TEST_F(Bundles, HeldLockRefusesUntilARestartClearsIt) {
  sql("UPDATE apply_lock SET held_by = 'bundle.apply_update#gone' WHERE id = 1");
  EXPECT_EQ(error("preset.activate", json::object()),
            "-32004 busy: another bundle operation is in progress");
  EXPECT_EQ(error("bundle.rollback", {{"snapshot_ts", "x"}}),
            "-32603 busy: another bundle operation is in progress");
  agent_.reset();
  start();
  EXPECT_EQ(error("bundle.rollback", {{"snapshot_ts", "x"}}), "-32603 io: snapshot x not found");
  EXPECT_THAT(agent_->stderr_text(), ::testing::HasSubstr("stale bundle apply lock cleared"));
}

TEST_F(Bundles, ACrashedApplyIsSettledAtTheNextStart) {
  auto good = make_bundle("good", "vantrel", "2026.11", "{\"x\":1}");
  ASSERT_TRUE(import(good).contains("result"));
  json row = result("bundle.check_updates")[0];
  agent_.reset();

  // What a crash mid-commit leaves: the row in committing, the apply's snapshot, the old user
  // folder moved aside into the pivot and no `user`.
  fs::path profiles = data() / "profiles";
  fs::path snap = profiles / "snapshots/2026-06-01T00-00-00+00-00";
  fs::create_directories(snap);
  sh("tar --zstd -cf '" + (snap / "system.tar.zst").string() + "' -C '" +
     (profiles / "system").string() + "' .");
  write(profiles / "user/marker.txt", "mine");
  sh("tar --zstd -cf '" + (snap / "user.tar.zst").string() + "' -C '" +
     (profiles / "user").string() + "' .");
  write(snap / "manifest.json",
        R"({"op":"bundle_apply","bundle_version":"2026.11","vendor_id":"vantrel"})");
  fs::path pivot = profiles / "pivot.2026-06-01T00-00-01+00-00";
  fs::create_directories(pivot);
  fs::rename(profiles / "user", pivot / "user-old");
  sql("UPDATE bundles SET apply_state = 'committing' WHERE id = '" + row["id"].get<std::string>() + "'");

  start();
  EXPECT_EQ(read(profiles / "user/marker.txt"), "mine");
  EXPECT_FALSE(fs::exists(pivot));
  for (const auto& r : result("bundle.list_installed")) {
    if (r["id"] == row["id"]) EXPECT_EQ(r["apply_state"], "failed");
  }
}

}  // namespace
