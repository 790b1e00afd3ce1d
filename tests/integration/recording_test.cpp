// agent.traceability.download_recording as the slicer interface uses it: the real agent, signed
// in against the fake identity provider, the fake NimbusWay journal granting addresses on the
// HTTPS storage fake, which the agent trusts through SSL_CERT_FILE.
#include <cstdlib>

#include "cloud_testing.hpp"
#include "qfm_encoder.hpp"
#include "support/private_bind.hpp"
#include "support/storage_fake/storage_fake.hpp"

namespace cloud_test::recording_test {
namespace {

constexpr const char* kRunBraced = "{3F2C1A9E-0D4B-4C6A-8E1F-2B7D9C0A5E11}";
constexpr const char* kGrantPath =
    "/api/v1/production/runs/3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11/recording";
constexpr const char* kSampleDek = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kFailed =
    "-32603 internal: Не удалось скачать и проверить таймлапс. Повторите запрос";
constexpr const char* kChooseMp4 = "-32602 invalid params: Выберите полный путь к файлу .mp4";

json patched(json base, const json& patch) {
  base.update(patch);
  return base;
}

std::vector<std::string> dot_tmp(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp")) found.push_back(e.path().string());
  }
  return found;
}

// The submission folders under `dir`: the stream's is gone once its call has answered.
std::vector<std::string> submissions(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("submit-")) found.push_back(e.path().string());
  }
  return found;
}

class RecordingDownload : public IdentityCloud {
 protected:
  void SetUp() override {
    tmp_ = dir_.path() / "tmp";
    videos_ = dir_.path() / "videos";
    fs::create_directories(tmp_);
    fs::create_directories(videos_);
    IdentityCloud::SetUp();
    plain_ = qfm::testing::pattern_bytes(1048577);
    storage_.put("rec.qfm", qfm::testing::encrypt_bytes(qfm::testing::sample_key(),
                                                        qfm::testing::sample_options(), plain_));
  }

  // The agent trusts the storage's test CA and keeps its temporaries where the test can see them.
  // Given to the agent alone: the test process's environment is shared by every test of the
  // executable.
  std::map<std::string, std::string> extra_env() override {
    return {{"SSL_CERT_FILE", storage_.ca_file()}, {"TMPDIR", tmp_.string()}};
  }

  json grant(const std::string& url) const {
    return json{{"url", url},
                {"dek", kSampleDek},
                {"plain_size", plain_.size()},
                {"plain_sha256", qfm::testing::sha256_hex(plain_)}};
  }
  void answer(const json& g) {
    cloud_.route(kGrantPath, support::FakeNimbusWay::json_reply(200, g.dump()));
  }
  json params(const fs::path& dest) const {
    return json{{"run_id", kRunBraced}, {"dest_path", dest.string()}};
  }

  support::StorageFake storage_{STORAGE_FAKE_SCRIPT};
  fs::path tmp_, videos_;
  std::string plain_;
};

TEST_F(RecordingDownload, SavesTheVerifiedRecording) {
  sign_in();
  const fs::path dest = videos_ / "run.mp4";
  { std::ofstream(dest) << "an earlier recording"; }
  answer(grant(storage_.base_url() + "/files/rec.qfm"));

  json result = session().result("agent.traceability.download_recording", params(dest));
  EXPECT_EQ(result,
            (json{{"path", dest.string()}, {"plain_sha256", qfm::testing::sha256_hex(plain_)}}));
  EXPECT_TRUE(read(dest) == plain_);

  auto journal = cloud_.requests_to(kGrantPath);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].header("authorization").value_or(""), "Bearer " + idp_.last_access_token());
  auto fetched = storage_.requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["path"], "/files/rec.qfm");
  EXPECT_TRUE(fetched[0]["authorization"].is_null()) << fetched[0];
  EXPECT_TRUE(dot_tmp(videos_).empty());
  EXPECT_TRUE(dot_tmp(tmp_).empty());
  EXPECT_EQ(submissions(tmp_), std::vector<std::string>{});
  // Neither the address nor the key reaches the log.
  EXPECT_EQ(agent_->stderr_text().find(storage_.base_url()), std::string::npos);
  EXPECT_EQ(agent_->stderr_text().find(kSampleDek), std::string::npos);
}

TEST_F(RecordingDownload, EveryFailureKeepsTheEarlierFileAndLeavesNoTemporaries) {
  sign_in();
  const fs::path dest = videos_ / "run.mp4";
  const std::string files = storage_.base_url() + "/files/rec.qfm";
  std::string upper = qfm::testing::sha256_hex(plain_);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    json grant;
    std::string storage_path;  // the one request the storage sees; empty: none
  };
  // The same stream behind a certificate from a CA the agent does not trust.
  support::StorageFake stranger(STORAGE_FAKE_SCRIPT);
  stranger.put("rec.qfm", support::read_text(storage_.root() / "rec.qfm"));
  const std::vector<Case> cases = {
      {"untrusted certificate", grant(stranger.base_url() + "/files/rec.qfm"), ""},
      {"flipped byte", grant(files + "?mutate=flip"), "/files/rec.qfm"},
      {"redirect", grant(storage_.base_url() + "/redirect/rec.qfm"), "/redirect/rec.qfm"},
      {"a byte more", grant(files + "?mutate=extra"), "/files/rec.qfm"},
      {"a byte more, no length", grant(files + "?mutate=extra&chunked=1"), "/files/rec.qfm"},
      {"a byte less", grant(files + "?mutate=short"), "/files/rec.qfm"},
      {"digest in capitals", patched(grant(files), {{"plain_sha256", upper}}), "/files/rec.qfm"},
      {"http address", grant("http://127.0.0.1:9/files/rec.qfm"), ""},
      {"31-byte key",
       patched(grant(files), {{"dek", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}}), ""},
      {"plain_size 0", patched(grant(files), {{"plain_size", 0}}), ""},
  };
  for (const auto& c : cases) {
    {
      std::ofstream(dest) << "an earlier recording";
    }
    const std::size_t before = storage_.requests().size();
    answer(c.grant);
    EXPECT_EQ(session().error("agent.traceability.download_recording", params(dest)), kFailed)
        << c.name;
    EXPECT_EQ(read(dest), "an earlier recording") << c.name;
    EXPECT_TRUE(dot_tmp(videos_).empty()) << c.name;
    EXPECT_TRUE(dot_tmp(tmp_).empty()) << c.name;
    EXPECT_EQ(submissions(tmp_), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(stranger.requests().empty()) << c.name;
    auto seen = storage_.requests();
    if (c.storage_path.empty()) {
      EXPECT_EQ(seen.size(), before) << c.name;
    } else {
      ASSERT_EQ(seen.size(), before + 1) << c.name;
      EXPECT_EQ(seen.back()["path"], c.storage_path) << c.name;
    }
  }
}

TEST_F(RecordingDownload, DestinationsAndJournalRefusals) {
  const fs::path dest = videos_ / "run.mp4";
  // Signed out, the journal answers nothing and nothing is fetched.
  EXPECT_EQ(session().error("agent.traceability.download_recording", params(dest)),
            "-33002 not signed in: Войдите в аккаунт компании");
  // A destination no file can have is the caller's mistake, told before the sign-in is.
  const std::pair<fs::path, std::string> unusable[] = {
      {"/proc/self/run.mp4",
       "-32602 invalid params: dest_path: resolving /proc/self: a folder of a pseudo file system"},
      {videos_ / (std::string(256, 'n') + ".mp4"),
       "-32602 invalid params: dest_path has a name longer than 255 bytes"},
  };
  for (const auto& [bad, error] : unusable) {
    EXPECT_EQ(session().error("agent.traceability.download_recording", params(bad)), error) << bad;
  }
  sign_in();
  for (const fs::path& bad : {fs::path("videos/run.mp4"), videos_ / "run.MP4", data() / "run.mp4",
                              data() / "print-evidence" / "run.mp4"}) {
    EXPECT_EQ(session().error("agent.traceability.download_recording", params(bad)), kChooseMp4)
        << bad;
  }
  EXPECT_EQ(session().error("agent.traceability.download_recording",
                            json{{"run_id", "nope"}, {"dest_path", dest.string()}}),
            "-32602 invalid params: UUID parsing failed: invalid character: found `n` at 1");
  EXPECT_TRUE(cloud_.requests_to(kGrantPath).empty());

  const std::pair<int, std::string> answers[] = {
      {404, "-33001 not found: Паспорт или API серийной маркировки не найден"},
      {402, "-32060 Производственный журнал недоступен в тарифе компании"},
      {409,
       "-32062 Паспорт уже зафиксирован с другими данными. Для новой печати нужны новые номера"},
      {500, "-32603 internal: Не удалось связаться с производственным журналом. Повторите запрос"},
  };
  for (const auto& [status, error] : answers) {
    cloud_.route(kGrantPath, support::FakeNimbusWay::json_reply(status, R"({"error":"x"})"));
    EXPECT_EQ(session().error("agent.traceability.download_recording", params(dest)), error)
        << status;
  }
  EXPECT_TRUE(storage_.requests().empty());
  EXPECT_FALSE(fs::exists(dest));
}

// The destination's folder is the one held at the call: a link on the way swapped while the
// journal grants the download (here, by the journal's reply itself) leads the recording nowhere
// else. Before, it was made and renamed by its name after the download, in the data folder.
TEST_F(RecordingDownload, WritesIntoTheFolderHeldAtTheCall) {
  sign_in();
  const fs::path chosen = dir_.path() / "chosen";
  fs::create_directory_symlink(videos_, chosen);
  const auto reply =
      support::FakeNimbusWay::json_reply(200, grant(storage_.base_url() + "/files/rec.qfm").dump());
  cloud_.route(kGrantPath, [reply, chosen, data = data()](const support::TestHttpRequest& req,
                                                          support::TestHttpResponder& res) {
    fs::remove(chosen);
    fs::create_directory_symlink(data, chosen);
    reply(req, res);
  });
  const fs::path dest = chosen / "run.mp4";
  EXPECT_EQ(session().result("agent.traceability.download_recording", params(dest)),
            (json{{"path", dest.string()}, {"plain_sha256", qfm::testing::sha256_hex(plain_)}}));
  EXPECT_TRUE(read(videos_ / "run.mp4") == plain_);
  EXPECT_FALSE(fs::exists(data() / "run.mp4"));
  EXPECT_TRUE(dot_tmp(data()).empty());
}

// The agent's folder seen through a second mount point (a home in a container), made before the
// agent starts so that it shares the mount.
class RecordingThroughASecondMount : public RecordingDownload {
 protected:
  support::TempDir other_;
  support::PrivateBind bind_{dir_.path(), other_.path()};
};

// Before, a destination there was judged by its name, downloaded into the data folder.
TEST_F(RecordingThroughASecondMount, TheDataFolderIsKnownByWhatItIs) {
  if (!bind_.refused().empty()) GTEST_SKIP() << bind_.refused();
  sign_in();
  answer(grant(storage_.base_url() + "/files/rec.qfm"));
  fs::create_directories(data() / "print-evidence");
  const fs::path second = other_.path() / data().filename();
  for (const fs::path& bad : {second / "run.mp4", second / "print-evidence" / "run.mp4"}) {
    EXPECT_EQ(session().error("agent.traceability.download_recording", params(bad)), kChooseMp4)
        << bad;
  }
  EXPECT_FALSE(fs::exists(data() / "run.mp4"));
  EXPECT_FALSE(fs::exists(data() / "print-evidence" / "run.mp4"));
  EXPECT_TRUE(cloud_.requests_to(kGrantPath).empty());
  EXPECT_TRUE(storage_.requests().empty());
}

}  // namespace
}  // namespace cloud_test::recording_test
