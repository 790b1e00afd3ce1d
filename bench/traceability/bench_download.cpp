// agent.traceability.download_recording of a 512 MiB recording through the real agent, signed in
// against the fake identity provider, from the HTTPS storage fake on 127.0.0.1, beside `curl` of
// the same URL in the same run (into /dev/null, and into a file in the same folder); and the
// agent's peak RSS beside the recording's size. The agent's figure is the whole call: download
// to disk, decryption, SHA-256, flush and rename.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "../common/ws_call.hpp"
#include "platform/child_process.hpp"
#include "qfm_encoder.hpp"
#include "support/agent_process.hpp"
#include "support/fake_idp.hpp"
#include "support/fake_nimbusway.hpp"
#include "support/recording_browser.hpp"
#include "support/storage_fake/storage_fake.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kPlainSize = 512ull << 20;
// The run id in this path is the one the benchmark sends as run_id; the two must change together.
constexpr const char* kGrantPath =
    "/api/v1/production/runs/3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11/recording";

// Reads another process's peak, so the agent must still be running: once it is gone its /proc
// entry cannot be opened and the result is 0.
double agent_hwm_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// curl fetching the URL into `out` (/dev/null: the network alone); the seconds it took.
double curl_seconds(const std::string& url, const std::string& ca, const std::string& out) {
  // With -f an HTTP error status makes curl exit with a failure, so an error page is never timed
  // as a download. --cacert makes it accept the certificate authority passed in ca.
  std::vector<std::string> args{"curl", "-s", "-f", "--cacert", ca, "-o", out, url};
  const auto t0 = Clock::now();
  auto status = platform::run_child({.argv = std::move(args)});
  if (!status) throw std::runtime_error("curl could not be started");
  if (!platform::exited_cleanly(*status)) throw std::runtime_error("curl failed");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A running agent with a finished sign-in, ready for calls over one WebSocket. Members are
// destroyed in reverse order, so the folder and the identity provider declared first outlive the
// process and the socket that depend on them.
struct SignedInAgent {
  // Starts the agent, takes its port from the ready log line and its token from agent.endpoint,
  // says hello, then plays the user's part of the sign-in. It returns only after the signed_in
  // event, so the first timed call does not include signing in. Each failure it detects is thrown.
  SignedInAgent(const std::string& nimbusway, const std::string& ca) {
    const support::RecordingBrowser browser(dir.path());
    fs::create_directories(dir.path() / "tmp");
    opened = browser.opened;
    // The tmp folder made above must exist before this start, because TMPDIR names it.
    // SSL_CERT_FILE gives the agent the certificate authority that curl gets through --cacert.
    process = std::make_unique<support::AgentProcess>(
        AGENT_EXECUTABLE, std::vector<std::string>{"run"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", dir.path().string()},
                                           {"TMPDIR", (dir.path() / "tmp").string()},
                                           {"VANTREL_AGENT_LOG", ""},
                                           {"SSL_CERT_FILE", ca},
                                           {"PATH", browser.path()},
                                           {"ROZOVA_RIZADADER_IVARUD_OZ", idp.client_id()},
                                           {"VADADA_DEDIDADOZ_OZUDOD", idp.issuer()},
                                           {"NIMBUSWAY_BASE_URL", nimbusway + "/"}});
    auto ready = process->wait_for_log("agent ready");
    if (!ready) throw std::runtime_error(process->stderr_text());
    const auto port = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    // The folder is under XDG_DATA_HOME as set above, and the file is read only after the agent
    // has logged that it is ready.
    auto token =
        json::parse(support::read_text(dir.path() / "Vantrel Ruridu" / "agent.endpoint"))["token"];
    ws = std::make_unique<support::WsClient>(port, "/rpc", 600s);
    call("hello", json{{"token", token}, {"client_id", "ui-bench"}});
    call("agent.identity.signIn", json::object());
    std::string url;
    // The URL to visit turns up in the file named by opened. It is polled every 10 ms for at most
    // 500 rounds, about 5 s, and only its first line is used.
    for (int i = 0; i < 500 && url.empty(); ++i) {
      std::istringstream in(support::read_text(opened));
      std::getline(in, url);
      std::this_thread::sleep_for(10ms);
    }
    support::browse(idp.authorize(url));
    // Sign-in finishes with an event, not with the reply to signIn, so other messages are read and
    // dropped until it arrives. value() yields an empty string for a message that has no method,
    // and params is looked at only once the method has matched.
    for (;;) {
      auto text = ws->recv();
      if (!text) throw std::runtime_error("no sign-in event");
      json m = json::parse(*text);
      if (m.value("method", "") == "agent.identity.event" && m["params"]["kind"] == "signed_in") {
        break;
      }
    }
  }
  // The socket is closed first, then the agent is asked to stop and waited for, so it has exited
  // before its folder and the identity provider go away.
  ~SignedInAgent() {
    ws.reset();
    process->signal(SIGINT);
    process->wait_exit();
  }
  // Ids rise by one per call: hello is 1, signIn is 2 and the first download is 3.
  json call(const std::string& method, json params) {
    return bench::ws_call(*ws, ++id, method, params);
  }

  support::TempDir dir;
  fs::path opened;
  support::FakeIdp idp{"agent-bench-client"};
  std::unique_ptr<support::AgentProcess> process;
  std::unique_ptr<support::WsClient> ws;
  int id = 0;
};

// Sets up storage, then the cloud that hands out the grant, then the agent. Destruction runs the
// other way round, so both servers are still there while the agent stops, also on an early return
// from the loop.
void BM_DownloadRecording(benchmark::State& state) {
  support::StorageFake storage(STORAGE_FAKE_SCRIPT);
  {
    // Written into the storage fake's root under the name that the URL below ends in.
    const int fd = ::open((storage.root() / "rec.qfm").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    qfm::testing::PatternReader plain(kPlainSize);
    qfm::FdWriter out(fd);
    if (!qfm::testing::encrypt_stream(qfm::testing::sample_key(), qfm::testing::sample_options(),
                                      plain, out)) {
      state.SkipWithError("encoding failed");
      return;
    }
    ::close(fd);
  }
  const std::string digest = qfm::testing::pattern_sha256_hex(kPlainSize);
  const std::string url = storage.base_url() + "/files/rec.qfm";
  support::FakeNimbusWay cloud;
  // The grant the agent is to receive for the run. plain_size and plain_sha256 describe the
  // decrypted recording, while url leads to the encrypted stream.
  cloud.route(kGrantPath, support::FakeNimbusWay::json_reply(
                              200, json{{"url", url},
                                        {"dek", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                                        {"plain_size", kPlainSize},
                                        {"plain_sha256", digest}}
                                       .dump()));
  SignedInAgent agent(cloud.base_url(), storage.ca_file());
  // Taken after sign-in and before the first download, so the gap to the final peak is what the
  // downloads added.
  const double rss_before = agent_hwm_mib(agent.process->pid());
  const fs::path dest = agent.dir.path() / "run.mp4";
  double ours = 0, theirs = 0, theirs_to_disk = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    json reply = agent.call(
        "agent.traceability.download_recording",
        json{{"run_id", "3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11"}, {"dest_path", dest.string()}});
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    // A reply without a result ends the benchmark at once with the reply as the error text, before
    // any rate is worked out.
    if (!reply.contains("result")) {
      state.SkipWithError(reply.dump().c_str());
      return;
    }
    // Both curl runs come after the agent's call has returned, so they do not compete with it for
    // the connection or the disk.
    theirs += curl_seconds(url, storage.ca_file(), "/dev/null");
    const fs::path copy = agent.dir.path() / "tmp" / "curl.qfm";
    theirs_to_disk += curl_seconds(url, storage.ca_file(), copy.string());
    fs::remove(copy);
  }
  // 512 MiB over two iterations is 1024 MiB; if the agent's calls took 8 s together, agent_MiBps
  // is 128. The same plain size is divided by each of the three times.
  const double mib = static_cast<double>(kPlainSize) / (1 << 20) * state.iterations();
  state.counters["agent_MiBps"] = mib / ours;
  state.counters["curl_MiBps"] = mib / theirs;
  state.counters["curl_to_disk_MiBps"] = mib / theirs_to_disk;
  state.counters["agent_rss_before_MiB"] = rss_before;
  // Must be read here, while agent is in scope and its process alive.
  state.counters["agent_peak_rss_MiB"] = agent_hwm_mib(agent.process->pid());
}
// The work is done in other processes, so this process's CPU time would say little; real time is
// used. The time reported per iteration also contains both curl runs, so compare the counters
// instead.
BENCHMARK(BM_DownloadRecording)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
