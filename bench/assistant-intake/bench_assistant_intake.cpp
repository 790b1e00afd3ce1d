// Time and peak memory of the assistant's intake of a 500 MB ZIP of 50 binary STL files and of a
// 3MF of about 1M triangles, beside the library calls it makes (extract_zip then read_stl per
// entry; extract_3mf) on the same files; and a 100 MB link download (a STEP file, which the
// intake accepts unread) from a TLS server on 127.0.0.1 beside `curl -o` of the same URL. Each
// measured run is a fresh process (this program with "--child"), so its peak resident size is its
// own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <zip.h>

#include "../common/child_run.hpp"
#include "../common/proc_status.hpp"
#include "../common/scratch_dir.hpp"
#include "assistant/download/client.hpp"
#include "assistant/download/download.hpp"
#include "assistant/intake/file.hpp"
#include "base/spawn.hpp"
#include "model_intake/archive.hpp"
#include "model_intake/stl_read.hpp"
#include "model_intake/three_mf.hpp"
#include "platform/child_process.hpp"
#include "support/http_test_server.hpp"

namespace fs = std::filesystem;
namespace mi = model_intake;
namespace ai = assistant::intake;

namespace {

// Holds all that the benchmarks write: the generated inputs and the test keys under fixed names,
// and the numbered output directories, which the loops remove after each iteration.
const fs::path& bench_dir() { return bench::scratch_dir("bench-assistant-intake"); }

// Height between -5 and 5 at a grid point. It depends on the indices alone, so triangles that meet
// at a corner compute the same height there.
float wave(std::uint32_t i, std::uint32_t j) {
  return std::sin(i * 0.01f) * std::cos(j * 0.013f) * 5.0f;
}

// 50 stored binary STL entries of 200,000 triangles (10 MB) each: about 500 MB.
fs::path stl_zip() {
  const fs::path p = bench_dir() / "fifty.zip";
  // An existing file is reused by name alone, so a change to the generator shows only once the old
  // file is gone. surface_3mf does the same.
  if (fs::exists(p)) return p;
  constexpr std::uint32_t kTriangles = 200000;
  // Binary STL layout: an 80-byte header, left zero, a 4-byte triangle count, then 50 bytes per
  // triangle, here 84 + 50 * 200,000 = 10,000,084 bytes.
  std::string body(84, '\0');
  std::memcpy(body.data() + 80, &kTriangles, 4);
  body.resize(84 + 50ull * kTriangles);
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // libzip borrows the buffers given to zip_source_buffer and reads them in zip_close, so all
  // fifty bodies must stay alive until then, about 500 MB at once.
  std::vector<std::string> bodies;
  bodies.reserve(50);
  for (int e = 0; e < 50; ++e) {
    char* out = body.data() + 84;
    for (std::uint32_t t = 0; t < kTriangles; ++t, out += 50) {
      // Walks 500 rows of 400 columns, one triangle per step; e shifts the columns so that the
      // parts differ. With e = 2, t = 401 gives i = 1 and j = 3.
      const std::uint32_t i = t / 400, j = t % 400 + e;
      const float v[12] = {0,
                           0,
                           1,
                           i * 0.1f,
                           j * 0.1f,
                           wave(i, j),
                           (i + 1) * 0.1f,
                           j * 0.1f,
                           wave(i + 1, j),
                           i * 0.1f,
                           (j + 1) * 0.1f,
                           wave(i, j + 1)};
      // Normal and three corners take 48 bytes; the last two of the 50, the attribute count, stay
      // zero from the resize. The copy also avoids float writes at unaligned offsets.
      std::memcpy(out, v, 48);
    }
    bodies.push_back(body);
    const auto idx =
        zip_file_add(z, fmt::format("models/part_{:02}.stl", e).c_str(),
                     zip_source_buffer(z, bodies.back().data(), bodies.back().size(), 0), 0);
    // Stored entries keep inflating out of the measured time and make the ZIP about as large as
    // the STL data it carries.
    zip_set_file_compression(z, idx, ZIP_CM_STORE, 0);
  }
  zip_close(z);
  return p;
}

// One object of about 1M triangles: a wavy grid of 708 x 708 cells.
fs::path surface_3mf() {
  const fs::path p = bench_dir() / "surface.3mf";
  if (fs::exists(p)) return p;
  // A side of 708 cells needs 709 vertices: 502,681 vertices and 2 * 708 * 708 = 1,002,528
  // triangles.
  constexpr std::uint32_t cells = 708, n = cells + 1;
  std::string s =
      R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources><object id="1" type="model" name="surface"><mesh><vertices>)";
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t j = 0; j < n; ++j) {
      fmt::format_to(std::back_inserter(s), "<vertex x=\"{:.4f}\" y=\"{:.4f}\" z=\"{:.4f}\"/>",
                     i * 0.2f, j * 0.2f, wave(i, j));
    }
  }
  s += "</vertices><triangles>";
  for (std::uint32_t i = 0; i < cells; ++i) {
    for (std::uint32_t j = 0; j < cells; ++j) {
      // Vertex numbers follow the order written above, row by row. For i = 1, j = 2 they are a =
      // 711, b = 712, c = 1420, d = 1421; the two triangles share the edge a-d and wind the same
      // way.
      const std::uint32_t a = i * n + j, b = a + 1, c = a + n, d = c + 1;
      fmt::format_to(
          std::back_inserter(s),
          "<triangle v1=\"{}\" v2=\"{}\" v3=\"{}\"/><triangle v1=\"{}\" v2=\"{}\" v3=\"{}\"/>", a,
          b, d, a, d, c);
    }
  }
  s += R"(</triangles></mesh></object></resources><build><item objectid="1"/></build></model>)";
  static const std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_file_add(z, "_rels/.rels", zip_source_buffer(z, rels.data(), rels.size(), 0), 0);
  const auto idx =
      zip_file_add(z, "3D/3dmodel.model", zip_source_buffer(z, s.data(), s.size(), 0), 0);
  // Unlike the STL ZIP, the model is deflated, so both sides of the 3MF comparison pay for
  // inflating it. The text in s is borrowed until zip_close.
  zip_set_file_compression(z, idx, ZIP_CM_DEFLATE, 6);
  zip_close(z);
  return p;
}

// A fresh io thread and blocking pool for one intake in the child.
struct ChildRuntime {
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is queued, as before the first spawn.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool pool{2};
  // Declared last because members are built in order: the thread uses io at once, and the guard
  // must already be there.
  std::thread runner{[this] { io.run(); }};
  ~ChildRuntime() {
    // The guard goes first; with it still held, run() would not return and the join would wait
    // forever.
    work.reset();
    runner.join();
    pool.join();
  }
};

// The context keeps plain pointers to the pool and the limits, so the caller's runtime and limits
// must outlive it. Client and limits are null for file intakes, and progress steps are dropped.
ai::IntakeContext child_context(const fs::path& dir, ChildRuntime& rt,
                                std::shared_ptr<assistant::download::DownloadClient> client,
                                const assistant::download::DownloadLimits* limits) {
  ai::IntakeContext c;
  c.assistant_dir = dir;
  c.blocking = &rt.pool;
  c.download_client = std::move(client);
  c.download_limits = limits;
  c.step = [](std::string_view, core::AssistantStepState, std::string) {};
  return c;
}

// Takes the operation in argv[2], its input in argv[3] and an output directory in argv[4]. Returns
// 0 on success, 1 when the work failed and 2 for an unknown operation or a wrong argument count.
int child_work(int argc, char** argv) {
  const std::string_view op = argv[2];
  if ((op == "intake-zip" || op == "intake-3mf") && argc == 5) {
    ChildRuntime rt;
    auto context = child_context(argv[4], rt, nullptr, nullptr);
    ai::IntakeState state;
    // The coroutine runs on the runner thread while this one blocks in get(), which also keeps the
    // local context and state in place until it ends.
    base::spawn(boost::asio::make_strand(rt.io), ai::take_in_file(argv[3], "bench", context, state),
                boost::asio::use_future)
        .get();
    // One failed entry fails the whole run, so a partial intake is not reported as a fast one.
    return state.parts.empty() || !state.failures.empty() ? 1 : 0;
  }
  if (op == "lib-zip" && argc == 5) {
    auto files = mi::archive::extract_zip(argv[3], argv[4], {500, 1ull << 30, 1ull << 29, 200});
    if (!files) return 1;
    for (const auto& f : *files) {
      // Each mesh is dropped as soon as it is read, so the library's peak holds one mesh at a
      // time.
      if (!mi::stl_read::read_stl(f, 10000000)) return 1;
    }
    return 0;
  }
  if (op == "lib-3mf" && argc == 5) {
    mi::IntakeLimits limits;
    limits.max_triangles = 60000000;
    limits.max_parts = 200;
    limits.max_bytes = 4294967296;
    return mi::three_mf::extract_3mf(argv[3], argv[4], limits) ? 0 : 1;
  }
  if (op == "download" && argc == 5) {
    ChildRuntime rt;
    assistant::download::DownloadLimits limits;
    // The bench server is on 127.0.0.1; every other address stays refused.
    auto client = std::make_shared<assistant::download::DownloadClient>(
        rt.io, limits, [](const http::PeerAddress& a) { return a.v6 || a.bytes[0] != 127; });
    auto context = child_context(argv[4], rt, client, &limits);
    ai::IntakeState state;
    auto url = boost::urls::parse_uri(argv[3]);
    base::spawn(boost::asio::make_strand(rt.io),
                assistant::download::download_link(argv[3], *url, context, state),
                boost::asio::use_future)
        .get();
    return state.parts.empty() ? 1 : 0;
  }
  return 2;
}

// Runs another program and reports its peak; this small process starts it, so the program's
// peak is its own.
int measure_program(char** argv) {
  std::vector<std::string> args;
  for (char** a = argv; *a != nullptr; ++a) args.emplace_back(*a);
  auto spawned = platform::start_child({.argv = std::move(args)});
  if (!spawned) return 127;
  int status = 0;
  rusage usage{};
  ::wait4(*spawned, &status, 0, &usage);
  // wait4 gives the usage of this one child, and Linux counts ru_maxrss in KiB, the unit child_op
  // prints under the same name.
  std::printf("peak_kb %ld\n", usage.ru_maxrss);
  // A program ended by a signal has no exit status and counts as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The "run" form prints a peak but no base, since the resident size of this starter says nothing
// about the program; BM_Download works out curl's growth itself.
int child_op(int argc, char** argv) {
  if (std::string_view(argv[2]) == "run" && argc > 3) return measure_program(argv + 3);
  std::printf("base_kb %ld\n", bench::proc_status_kib(::getpid(), "VmRSS"));
  // Flushed before the work so that the base line is not lost in the buffer if the work ends the
  // process abnormally.
  std::fflush(stdout);
  const int rc = child_work(argc, argv);
  std::printf("peak_kb %ld\n", bench::proc_status_kib(::getpid(), "VmHWM"));
  return rc;
}

fs::path fresh_dir(const char* tag) {
  static int n = 0;
  fs::path p = bench_dir() / fmt::format("{}-{}", tag, ++n);
  fs::create_directories(p);
  return p;
}

// Counters are assigned, not summed, so the last iteration's values are the ones shown. Zero
// growth or a zero mb leaves its counter out.
void report(benchmark::State& state, const bench::ChildRun& r, double mb) {
  state.SetIterationTime(r.seconds);
  state.counters["peak_MB"] = r.peak_mb;
  if (r.growth_mb > 0) state.counters["rss_growth_MB"] = r.growth_mb;
  if (mb > 0) state.counters["MB_per_s"] = mb / r.seconds;
  // This stops further iterations but does not leave the current one, so the caller still removes
  // its output directory.
  if (!r.ok) state.SkipWithError("the measured run failed");
}

void BM_IntakeZip(benchmark::State& state) {
  // Built in the parent before the loop, so making the input is in neither the time nor the
  // child's peak.
  const fs::path zip = stl_zip();
  for (auto _ : state) {
    const fs::path out = fresh_dir("zip");
    report(state,
           bench::in_child({state.range(0) ? "intake-zip" : "lib-zip", zip.string(), out.string()}),
           fs::file_size(zip) / 1e6);
    fs::remove_all(out);
  }
  state.SetLabel(state.range(0) ? "assistant intake" : "extract_zip + read_stl");
}

void BM_Intake3mf(benchmark::State& state) {
  const fs::path package = surface_3mf();
  for (auto _ : state) {
    const fs::path out = fresh_dir("3mf");
    report(state,
           bench::in_child(
               {state.range(0) ? "intake-3mf" : "lib-3mf", package.string(), out.string()}),
           0);
    fs::remove_all(out);
  }
  state.SetLabel(state.range(0) ? "assistant intake" : "extract_3mf");
}

// The TLS server of the download runs here, in the parent; only the downloader is measured.
void BM_Download(benchmark::State& state) {
  const fs::path pki_dir = bench_dir() / "pki";
  // Static, because the function is entered for each argument while the keys are made once.
  static const support::TestPki pki = support::make_test_pki(pki_dir);
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  // A STEP file: taken in without reading, so the figure is the download's alone.
  static const std::string body = [] {
    std::string b = "ISO-10303-21;\n";
    // Padded with spaces to 100,000,000 bytes after the STEP opening line.
    b.resize(100000000, ' ');
    return b;
  }();
  support::HttpTestServer server(
      [](const support::TestHttpRequest& request) {
        support::TestHttpResponse r;
        r.body = request.target.starts_with("/small/") ? std::string("ISO-10303-21;\n") : body;
        return r;
      },
      pki.server());
  const std::string url = server.url("/big/part.step");
  auto curl = [&](const std::string& from, const fs::path& out) {
    return bench::in_child(
        {"run", "curl", "-s", "-o", (out / "part.step").string(), "--cacert", pki.ca_file, from});
  };
  for (auto _ : state) {
    const fs::path out = fresh_dir("dl");
    bench::ChildRun r;
    if (state.range(0)) {
      r = bench::in_child({"download", url, out.string()});
    } else {
      // curl's own start-up and handshake are its base: the same exchange for a tiny body.
      const double base_mb = curl(server.url("/small/part.step"), out).peak_mb;
      r = curl(url, out);
      // Peaks of 12 MB for the large body and 9 MB for the small one would give a growth of 3 MB.
      // Only the large transfer's time is kept in r.
      r.growth_mb = r.peak_mb - base_mb;
    }
    report(state, r, body.size() / 1e6);
    fs::remove_all(out);
  }
  state.SetLabel(state.range(0) ? "assistant download" : "curl -o");
}

}  // namespace

// Argument 1 runs the assistant and 0 the library calls. Manual time takes the child's seconds
// from report, and the fixed count stops the framework from repeating such heavy runs to fill its
// minimum time.
BENCHMARK(BM_IntakeZip)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_Intake3mf)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Download)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments: a child must do its one operation, not
  // start the benchmarks again. child_op reads argv[2], hence at least three arguments.
  if (argc >= 3 && std::string_view(argv[1]) == "--child") return child_op(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
