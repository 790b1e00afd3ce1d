// The blocking stage's work on a 1 GiB recording (1 MiB segments): decrypt_stream with SHA-256
// of every plain byte, into a discarding writer (CPU alone) and through the whole stage into a
// file beside the destination (as the agent runs it), each beside `sha256sum` of the same stream
// file in the same run, the floor of any verified read. Peak RSS shows the buffers, not the file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/caller_destination.hpp"
#include "platform/child_process.hpp"
#include "qfm_encoder.hpp"
#include "support/agent_process.hpp"
#include "traceability/recording.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPlainSize = 1ull << 30;

// VmHWM is the highest resident size the kernel has recorded for this process, so a later call
// never reports less than an earlier one. The kernel gives it in kB: substr(6) cuts the six
// characters of the label, stod skips the blanks and stops at the unit, and 2048 kB comes back as
// 2.0. With no such line the result is 0.
double vm_hwm_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Stands in for the destination file, so that the timing holds decryption and hashing but no disk
// writes. The digest is never finalised, since only the cost of computing it counts here.
class HashingDiscard final : public qfm::Writer {
 public:
  HashingDiscard() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~HashingDiscard() override { EVP_MD_CTX_free(md_); }
  std::expected<void, std::string> write(std::span<const std::uint8_t> b) override {
    EVP_DigestUpdate(md_, b.data(), b.size());
    return {};
  }

 private:
  EVP_MD_CTX* md_;
};

// The encrypted input shared by both benchmarks. dir is created before the constructor body runs,
// so path can point into it. The digest is taken over the plain pattern, not over rec.qfm.
struct Stream {
  Stream() {
    path = dir.path() / "rec.qfm";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    qfm::testing::PatternReader plain(kPlainSize);
    qfm::FdWriter out(fd);
    if (!qfm::testing::encrypt_stream(qfm::testing::sample_key(), qfm::testing::sample_options(),
                                      plain, out)) {
      throw std::runtime_error("encoding failed");
    }
    ::close(fd);
    // The digest the grant would carry.
    digest = qfm::testing::pattern_sha256_hex(kPlainSize);
  }
  support::TempDir dir;
  fs::path path;
  std::string digest;
};

// The static is built on the first call, so 1 GiB is encoded once per process. Both benchmarks
// call this before their loops, which keeps the encoding out of every timing.
Stream& stream() {
  static Stream s;
  return s;
}

double sha256sum_seconds(const fs::path& file) {
  const auto t0 = Clock::now();
  if (!platform::run_child(
          {.argv = {"sha256sum", file.string()}, .out = platform::ChildStream::null()})) {
    throw std::runtime_error("sha256sum could not be started");
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_DecryptAndHash(benchmark::State& state) {
  Stream& s = stream();
  // Read after stream(), so the peak already includes whatever the encoder needed.
  const double rss_before = vm_hwm_mib();
  double ours = 0, floor = 0;
  for (auto _ : state) {
    const int fd = ::open(s.path.c_str(), O_RDONLY);
    qfm::FdReader in(fd);
    HashingDiscard out;
    const auto t0 = Clock::now();
    auto n = qfm::decrypt_stream(qfm::testing::sample_key(), in, out);
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    // A short output counts as a failure too. SkipWithError does not leave the loop body, so the
    // lines below still run for this pass.
    if (!n || *n != kPlainSize) state.SkipWithError("decryption failed");
    floor += sha256sum_seconds(s.path);
  }
  // 1 GiB is 1024 MiB, so two iterations give 2048; with 4 s in ours that is 512 MiB/s. The loop's
  // own time includes sha256sum, hence the separate sums.
  const double mib = static_cast<double>(kPlainSize) / (1 << 20) * state.iterations();
  state.counters["decrypt_sha256_MiBps"] = mib / ours;
  state.counters["sha256sum_MiBps"] = mib / floor;
  state.counters["peak_rss_MiB"] = vm_hwm_mib();
  state.counters["rss_before_MiB"] = rss_before;
}
BENCHMARK(BM_DecryptAndHash)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BlockingStage(benchmark::State& state) {
  Stream& s = stream();
  const fs::path dest = s.dir.path() / "out.mp4";
  double ours = 0, floor = 0;
  for (auto _ : state) {
    const int fd = ::open(s.path.c_str(), O_RDONLY);
    // Opening the destination is an argument of the call below, so it falls inside the timed span;
    // opening the input does not.
    const auto t0 = Clock::now();
    auto r = traceability::recording::download_recording(
        fd, qfm::testing::sample_key(), kPlainSize, s.digest, base::CallerDestination::open(dest));
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    if (!r) state.SkipWithError(r.error().c_str());
    floor += sha256sum_seconds(s.path);
    // Removed outside the timed span, so the next pass again starts without a file at dest.
    fs::remove(dest);
  }
  const double mib = static_cast<double>(kPlainSize) / (1 << 20) * state.iterations();
  state.counters["stage_MiBps"] = mib / ours;
  state.counters["sha256sum_MiBps"] = mib / floor;
  // The peak belongs to the process, so it also covers a benchmark that ran earlier in it.
  state.counters["peak_rss_MiB"] = vm_hwm_mib();
}
BENCHMARK(BM_BlockingStage)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
