// The reporter's overhead per captured error (median and p99 of report() with a 200-line log
// tail) beside a plain write+rename of the same bytes, and the outbox drain rate (take_batch, a
// POST to a loopback server, remove) beside plain reading and deleting of the same files.
// The reporter's files go through base::write_file_atomic, which flushes each file to disk before
// the rename; the plain writes do not flush.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/read_file.hpp"
#include "base/spawn.hpp"
#include "client_errors/reporter.hpp"
#include "client_errors/uploader.hpp"
#include "error_outbox/event_testing.hpp"
#include "support/http_test_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Empties the folder before making it again, so leftovers from an earlier run with a reused
// process id cannot mix into the results. Within one process the same name gives the same path: a
// second call with that name wipes what the first one produced, which is how BM_Drain and
// BM_PlainReadDelete start each iteration clean.
fs::path fresh_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("bench-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string log_tail() {
  std::string tail;
  for (int i = 0; i < 200; ++i) {
    // The newline goes between lines rather than after each one, so the 200 lines carry 199
    // separators and the tail does not end in a newline.
    if (i > 0) tail += '\n';
    tail += fmt::format(
        R"({{"timestamp":"2026-01-01T00:00:00.000000Z","level":"INFO","fields":{{"message":"line {} of the agent log","port":4242}},"target":"vantrel_revazi_agent::server"}})",
        i);
  }
  return tail;
}

// Distinct groups without digits, so the per-group limit never stops a report.
std::string letters(std::size_t n) {
  // Base-26 digits, least significant first: 0 gives "a", 25 gives "z", 26 gives "ab", 27 gives
  // "bb". The do-while makes 0 yield one letter instead of an empty string.
  std::string out;
  do {
    out += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return out;
}

// Sorts the caller's samples in place and picks by index, so micros must hold at least one. With
// the 2000 iterations used here the median is element 1000 and p99 is element 1980, which leaves
// 19 slower samples above it.
void percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_Report(benchmark::State& state) {
  fs::path dir = fresh_dir("report");
  prefs::PrefsStore prefs(dir / "prefs.json", prefs::Prefs{});
  client_errors::reporter::ErrorReporter reporter(error_outbox::ErrorOutbox(dir / "q"), "install",
                                                  "session", prefs);
  const std::string tail = log_tail();
  // The sink hands out a copy of the prebuilt tail, so formatting the 200 lines stays outside the
  // timed loop.
  reporter.with_sink(client_errors::reporter::make_sink([&] { return std::optional(tail); }));
  std::vector<double> micros;
  std::size_t n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The message is put together inside the timed span, so its short concatenations count towards
    // each sample. letters(n++) makes it different in every iteration.
    reporter.report("agent_error", "panic: failure " + letters(n++) + " at apps/agent/x.cpp:1:2",
                    {{"action", "panic"}}, std::nullopt);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  percentiles(state, micros);
  fs::remove_all(dir);
}
BENCHMARK(BM_Report)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_PlainWriteRename(benchmark::State& state) {
  fs::path dir = fresh_dir("plain");
  // The same bytes as one of the reporter's files.
  fs::path sample = fresh_dir("sample");
  {
    // A throwaway reporter writes one report with the same log tail, and its file supplies the
    // payload for the plain writes. The ids and the context differ from BM_Report, so the size is
    // close to that benchmark's files rather than equal.
    prefs::PrefsStore prefs(sample / "prefs.json", prefs::Prefs{});
    client_errors::reporter::ErrorReporter reporter(error_outbox::ErrorOutbox(sample / "q"), "i",
                                                    "s", prefs);
    const std::string tail = log_tail();
    reporter.with_sink(client_errors::reporter::make_sink([&] { return std::optional(tail); }));
    reporter.report("agent_error", "panic: sample", {}, std::nullopt);
  }
  // Takes the first entry of the queue folder, so it relies on the report above having left a file
  // there.
  std::string bytes = base::read_file(fs::directory_iterator(sample / "q")->path());
  std::vector<double> micros;
  std::size_t n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // A new number each time makes every rename create a file instead of replacing one. The folder
    // therefore grows to 2000 files during the run.
    fs::path target = dir / fmt::format("{:08}.json", n++);
    fs::path temp = target;
    // Appends to the file name, giving 00000000.json.tmp in the same folder, so the rename stays
    // within one file system.
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) < 0) state.SkipWithError("write");
    ::close(fd);
    fs::rename(temp, target);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  percentiles(state, micros);
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  fs::remove_all(dir);
  fs::remove_all(sample);
}
BENCHMARK(BM_PlainWriteRename)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// 5 MiB of ~1 KiB events.
std::size_t fill_outbox(const fs::path& dir) {
  error_outbox::ErrorOutbox outbox(dir);
  std::uint64_t total = 0;
  std::size_t count = 0;
  // Counts real file sizes, so the number of events follows from the encoded size: files of
  // exactly 1024 bytes would give 5120. The total passes the limit by less than one file.
  while (total < 5u * 1024 * 1024) {
    const auto e = error_outbox::testing::sample_event(fmt::format("e{:08}", count++), 800);
    total += fs::file_size(outbox.enqueue(e));
  }
  return count;
}

void BM_Drain(benchmark::State& state) {
  support::HttpTestServer server([](const support::TestHttpRequest&) {
    support::TestHttpResponse r;
    r.status = 202;
    return r;
  });
  std::size_t events = 0;
  for (auto _ : state) {
    // Filling the outbox and building the uploader are left out of the timing; only the drain loop
    // is meant to count.
    state.PauseTiming();
    fs::path dir = fresh_dir("drain");
    events += fill_outbox(dir / "q");
    prefs::PrefsStore prefs(dir / "prefs.json", prefs::Prefs{});
    boost::asio::io_context io;
    client_errors::uploader::ErrorUploader up(
        error_outbox::ErrorOutbox(dir / "q"), server.url("/"),
        []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; },
        prefs, [] { return std::string(); }, io);
    state.ResumeTiming();
    // Lists the folder anew before each tick, and that listing is part of the measured time. The
    // loop ends only when the outbox is empty, so a tick that leaves events behind is followed by
    // another.
    while (!error_outbox::ErrorOutbox(dir / "q").list().empty()) {
      auto f = base::spawn(boost::asio::make_strand(io), up.tick(), boost::asio::use_future);
      // An io_context that has run out of work stays stopped, and run() would then return at once.
      // The restart lets the second and later ticks execute.
      io.restart();
      io.run();
      // Rethrows whatever the tick threw, so a failing upload ends the benchmark instead of
      // looping unnoticed.
      f.get();
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
// Wall time is the base here because the drain waits on the server and the disk, which the CPU
// time of this thread would miss. The events of all three iterations are summed and divided by
// that time.
BENCHMARK(BM_Drain)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadDelete(benchmark::State& state) {
  std::size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = fresh_dir("readdel");
    events += fill_outbox(dir / "q");
    state.ResumeTiming();
    std::vector<fs::path> paths;
    // Paths are collected first, so nothing is deleted while the folder is being iterated. The
    // sort gives a fixed order, since directory iteration promises none.
    for (const auto& e : fs::directory_iterator(dir / "q")) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      benchmark::DoNotOptimize(base::read_file(p));
      fs::remove(p);
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainReadDelete)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
