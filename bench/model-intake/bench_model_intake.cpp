// Throughput and peak memory of the model intake against the floor (cat) and other readers of
// the same files (admesh for STL, lib3mf for 3MF). Every measured run happens in a child
// process so that its peak resident size is its own; time is the child's wall time.
//
// Inputs are generated once per run into $TMPDIR: binary STL files of 1M and 10M triangles, a
// 3MF of about 1M triangles and a ZIP of about 500 MB of STL entries (stored and deflated).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/xmlreader.h>
#include <zip.h>

#include "../common/child_run.hpp"
#include "../common/scratch_dir.hpp"
#include "model_intake/archive.hpp"
#include "model_intake/stl_read.hpp"
#include "model_intake/three_mf.hpp"
#include "platform/child_process.hpp"

#ifdef HAVE_LIB3MF
#include <Model/COM/NMR_DLLInterfaces.h>
#endif

namespace fs = std::filesystem;
namespace mi = model_intake;

namespace {

const fs::path& work_dir() { return bench::scratch_dir("bench-model-intake"); }

// A wavy grid surface: `cells` x `cells` quads, two triangles each.
struct Grid {
  uint32_t cells;
  float z(uint32_t i, uint32_t j) const {
    return std::sin(i * 0.01f) * std::cos(j * 0.013f) * 5.0f;
  }
  size_t triangles() const { return 2ull * cells * cells; }
};

fs::path binary_stl(uint64_t triangles) {
  const fs::path p = work_dir() / fmt::format("mesh_{}.stl", triangles);
  if (fs::exists(p)) return p;
  std::FILE* f = std::fopen(p.c_str(), "wb");
  char head[84] = "bench";
  const uint32_t n = static_cast<uint32_t>(triangles);
  std::memcpy(head + 80, &n, 4);
  std::fwrite(head, 1, 84, f);
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> d(-100, 100);
  std::vector<char> rec(50 * 4096);
  for (uint64_t i = 0; i < triangles;) {
    const uint64_t batch = std::min<uint64_t>(4096, triangles - i);
    for (uint64_t k = 0; k < batch; ++k) {
      float v[12];
      for (float& x : v) x = d(rng);
      std::memcpy(rec.data() + 50 * k, v, 48);
      rec[50 * k + 48] = rec[50 * k + 49] = 0;
    }
    std::fwrite(rec.data(), 1, 50 * batch, f);
    i += batch;
  }
  std::fclose(f);
  return p;
}

std::string model_xml(const Grid& g) {
  std::string s;
  s.reserve(g.triangles() * 110);
  s +=
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      "\n"
      R"(<model unit="millimeter" xml:lang="en-US" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02">)"
      "\n<resources>\n<object id=\"1\" type=\"model\" name=\"surface\">\n<mesh>\n<vertices>\n";
  const uint32_t n = g.cells + 1;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      fmt::format_to(std::back_inserter(s), "<vertex x=\"{:.4f}\" y=\"{:.4f}\" z=\"{:.4f}\"/>\n",
                     i * 0.2f, j * 0.2f, g.z(i, j));
    }
  }
  s += "</vertices>\n<triangles>\n";
  for (uint32_t i = 0; i < g.cells; ++i) {
    for (uint32_t j = 0; j < g.cells; ++j) {
      const uint32_t a = i * n + j, b = a + 1, c = a + n, d = c + 1;
      fmt::format_to(
          std::back_inserter(s),
          "<triangle v1=\"{}\" v2=\"{}\" v3=\"{}\"/>\n<triangle v1=\"{}\" v2=\"{}\" v3=\"{}\"/>\n",
          a, b, d, a, d, c);
    }
  }
  s += "</triangles>\n</mesh>\n</object>\n</resources>\n<build>\n<item "
       "objectid=\"1\"/>\n</build>\n</model>\n";
  return s;
}

constexpr Grid kGrid{708};  // 1,002,528 triangles

const std::string& model_text() {
  static const std::string text = model_xml(kGrid);
  return text;
}

// A grid of 1632 cells holds 7,993,537 vertices and triangles, just under the element limit of
// a whole model: its run gives the peak memory of reading the largest model the intake takes.
fs::path three_mf(const Grid& grid = kGrid) {
  const fs::path p = work_dir() / fmt::format("surface_{}.3mf", grid.cells);
  if (fs::exists(p)) return p;
  const std::string other = grid.cells == kGrid.cells ? std::string() : model_xml(grid);
  const std::string& text = grid.cells == kGrid.cells ? model_text() : other;
  static const std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)";
  static const std::string types =
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="model" ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml"/></Types>)";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_file_add(z, "[Content_Types].xml", zip_source_buffer(z, types.data(), types.size(), 0), 0);
  zip_file_add(z, "_rels/.rels", zip_source_buffer(z, rels.data(), rels.size(), 0), 0);
  const auto idx =
      zip_file_add(z, "3D/3dmodel.model", zip_source_buffer(z, text.data(), text.size(), 0), 0);
  zip_set_file_compression(z, idx, ZIP_CM_DEFLATE, 6);
  zip_close(z);
  return p;
}

// About 500 MB of STL entries: ten binary STL files of 1M triangles.
fs::path stl_zip(bool deflate) {
  const fs::path p = work_dir() / (deflate ? "models_deflated.zip" : "models_stored.zip");
  if (fs::exists(p)) return p;
  // Grid meshes compress like real models do; random floats would not.
  static std::vector<std::string> bodies;
  if (bodies.empty()) {
    for (int e = 0; e < 10; ++e) {
      std::string b(84, '\0');
      const uint32_t n = 1000000;
      std::memcpy(b.data() + 80, &n, 4);
      b.resize(84 + 50ull * n);
      char* out = b.data() + 84;
      for (uint32_t t = 0; t < n; ++t, out += 50) {
        const uint32_t i = t / 1000, j = t % 1000;
        const float v[12] = {0,
                             0,
                             1,
                             i * 0.1f,
                             j * 0.1f,
                             kGrid.z(i, j + e),
                             (i + 1) * 0.1f,
                             j * 0.1f,
                             kGrid.z(i + 1, j),
                             i * 0.1f,
                             (j + 1) * 0.1f,
                             kGrid.z(i, j + 1)};
        std::memcpy(out, v, 48);
        out[48] = out[49] = 0;
      }
      bodies.push_back(std::move(b));
    }
  }
  const auto release = [] { std::vector<std::string>().swap(bodies); };
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (size_t e = 0; e < bodies.size(); ++e) {
    const auto idx = zip_file_add(z, fmt::format("models/part_{}.stl", e).c_str(),
                                  zip_source_buffer(z, bodies[e].data(), bodies[e].size(), 0), 0);
    zip_set_file_compression(z, idx, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
  }
  zip_close(z);
  if (deflate) release();  // the stored archive is made first
  return p;
}

int finish_child(bool ok, long peak_kb) {
  std::printf("peak_kb %ld\n", peak_kb);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// The measured operations, run by the child.
int child_op(int argc, char** argv) {
  const std::string_view op = argv[2];
  if (op == "stl" && argc == 4) return mi::stl_read::read_stl(argv[3], 20000000) ? 0 : 1;
  if (op == "3mf" && argc == 5) {
    mi::IntakeLimits limits;
    limits.max_triangles = 10000000;
    limits.max_parts = 100;
    limits.max_bytes = 1ull << 34;
    return mi::three_mf::extract_3mf(argv[3], argv[4], limits) ? 0 : 1;
  }
  if (op == "zip" && argc == 5) {
    return mi::archive::extract_zip(argv[3], argv[4], {500, 1ull << 30, 1ull << 29, 200}) ? 0 : 1;
  }
#ifdef HAVE_LIB3MF
  if (op == "lib3mf" && argc == 4) {
    NMR::PLib3MFModel* model = nullptr;
    NMR::PLib3MFModelReader* reader = nullptr;
    if (NMR::lib3mf_createmodel(&model) != 0) return 1;
    if (NMR::lib3mf_model_queryreader(model, "3mf", &reader) != 0) return 1;
    const bool ok = NMR::lib3mf_reader_readfromfileutf8(reader, argv[3]) == 0;
    NMR::lib3mf_release(reader);
    NMR::lib3mf_release(model);
    return ok ? 0 : 1;
  }
#endif
  return 2;
}

// The small child starts (or, for its own operations, forks: it runs no thread) once more and
// measures the grandchild at its exit, when the kernel has settled its peak: the grandchild
// starts as a copy of this small process only.
int child_main(int argc, char** argv) {
  const std::string_view op = argv[2];
  pid_t pid = -1;
  if (op == "exec" && argc >= 4) {
    auto spawned = platform::start_child({.argv = std::vector<std::string>(argv + 3, argv + argc),
                                          .out = platform::ChildStream::null(),
                                          .err = platform::ChildStream::null()});
    if (!spawned) return finish_child(false, 0);
    pid = *spawned;
  } else {
    pid = ::fork();
    if (pid == 0) ::_exit(child_op(argc, argv));
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return finish_child(WIFEXITED(status) && WEXITSTATUS(status) == 0, ru.ru_maxrss);
}

// `warm_up` runs the operation once untimed first, so that the first timed run does not pay for
// the state another benchmark left behind. On a virtual machine that hands free guest memory
// back to its host a second or two after it is freed, a run that needs hundreds of MB of fresh
// memory right after one that needed none waits for the host to back every page again.
void report(benchmark::State& state, const std::function<bench::ChildRun()>& once, uint64_t bytes,
            bool warm_up = false) {
  if (warm_up && !once().ok) {
    state.SkipWithError("the measured run failed");
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    const bench::ChildRun r = once();
    if (!r.ok) {
      state.SkipWithError("the measured run failed");
      return;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peak_mb);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["peak_rss_MB"] = peak;
}

// --- binary STL ------------------------------------------------------------------------------

void BM_StlRead(benchmark::State& state) {
  const fs::path p = binary_stl(static_cast<uint64_t>(state.range(0)));
  report(
      state,
      [&] {
        return bench::in_child({"stl", p.string()});
      },
      fs::file_size(p), true);
}

void BM_StlCatFloor(benchmark::State& state) {
  const fs::path p = binary_stl(static_cast<uint64_t>(state.range(0)));
  report(
      state,
      [&] {
        return bench::in_child({"exec", "cat", p.string()});
      },
      fs::file_size(p), true);
}

void BM_StlAdmesh(benchmark::State& state) {
  const fs::path p = binary_stl(static_cast<uint64_t>(state.range(0)));
  report(
      state,
      [&] {
        return bench::in_child({"exec", "admesh", "-c", p.string()});
      },
      fs::file_size(p), true);
}

// --- 3MF ---------------------------------------------------------------------------------------

void BM_ThreeMfExtract(benchmark::State& state) {
  const fs::path p = three_mf(Grid{static_cast<uint32_t>(state.range(0))});
  report(
      state,
      [&] {
        const fs::path out = work_dir() / "3mf-out";
        std::error_code ec;
        fs::remove_all(out, ec);  // every run extracts afresh rather than reusing
        return bench::in_child({"3mf", p.string(), out.string()});
      },
      fs::file_size(p), true);
}

#ifdef HAVE_LIB3MF
void BM_ThreeMfLib3mfRead(benchmark::State& state) {
  const fs::path p = three_mf();
  report(
      state,
      [&] {
        return bench::in_child({"lib3mf", p.string()});
      },
      fs::file_size(p), true);
}
#endif

// The two pull parsers on the same model part in memory, doing the same work: every vertex and
// triangle attribute read and converted.
void BM_XmlExpatModelReader(benchmark::State& state) {
  const std::string& text = model_text();
  for (auto _ : state) {
    auto part = mi::three_mf::parse_model_xml(text, 1ull << 32);
    if (!part) state.SkipWithError(part.error().c_str());
    benchmark::DoNotOptimize(part);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

void BM_XmlLibxml2TextReader(benchmark::State& state) {
  const std::string& text = model_text();
  for (auto _ : state) {
    xmlTextReaderPtr r = xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr,
                                            nullptr, XML_PARSE_NONET);
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> triangles;
    while (xmlTextReaderRead(r) == 1) {
      if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) continue;
      const std::string_view name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(r));
      const bool vertex = name == "vertex";
      if (!vertex && name != "triangle") continue;
      std::array<float, 3> v{};
      std::array<uint32_t, 3> t{};
      while (xmlTextReaderMoveToNextAttribute(r) == 1) {
        const std::string_view a = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(r));
        const std::string_view val = reinterpret_cast<const char*>(xmlTextReaderConstValue(r));
        if (vertex && a.size() == 1 && a[0] >= 'x' && a[0] <= 'z') {
          std::from_chars(val.data(), val.data() + val.size(), v[a[0] - 'x']);
        } else if (!vertex && a.size() == 2 && a[0] == 'v') {
          std::from_chars(val.data(), val.data() + val.size(), t[a[1] - '1']);
        }
      }
      if (vertex)
        vertices.push_back(v);
      else
        triangles.push_back(t);
    }
    xmlFreeTextReader(r);
    benchmark::DoNotOptimize(vertices);
    benchmark::DoNotOptimize(triangles);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

struct MinimalCounts {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<uint32_t, 3>> triangles;
};

void XMLCALL minimal_start(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto& c = *static_cast<MinimalCounts*>(ud);
  const std::string_view n = name;
  const bool vertex = n == "vertex";
  if (!vertex && n != "triangle") return;
  std::array<float, 3> v{};
  std::array<uint32_t, 3> t{};
  for (const XML_Char** a = atts; *a; a += 2) {
    const std::string_view k = a[0], val = a[1];
    if (vertex && k.size() == 1 && k[0] >= 'x' && k[0] <= 'z') {
      std::from_chars(val.data(), val.data() + val.size(), v[k[0] - 'x']);
    } else if (!vertex && k.size() == 2 && k[0] == 'v') {
      std::from_chars(val.data(), val.data() + val.size(), t[k[1] - '1']);
    }
  }
  if (vertex)
    c.vertices.push_back(v);
  else
    c.triangles.push_back(t);
}

// The parsers themselves, each doing the same minimal work as the other.
void BM_XmlExpatMinimal(benchmark::State& state) {
  const std::string& text = model_text();
  for (auto _ : state) {
    MinimalCounts c;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &c);
    XML_SetStartElementHandler(p, minimal_start);
    constexpr size_t kChunk = 65536;
    for (size_t pos = 0; pos < text.size(); pos += kChunk) {
      const size_t n = std::min(kChunk, text.size() - pos);
      XML_Parse(p, text.data() + pos, static_cast<int>(n), pos + n == text.size());
    }
    XML_ParserFree(p);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// --- ZIP ---------------------------------------------------------------------------------------

void BM_ZipExtract(benchmark::State& state) {
  const fs::path p = stl_zip(state.range(0) != 0);
  uint64_t out_bytes = 0;
  {
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &err);
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(z, i, 0, &st);
      out_bytes += st.size;
    }
    zip_close(z);
  }
  report(
      state,
      [&] {
        const fs::path out = work_dir() / "zip-out";
        std::error_code ec;
        fs::remove_all(out, ec);
        return bench::in_child({"zip", p.string(), out.string()});
      },
      out_bytes);
  state.counters["archive_MB"] = fs::file_size(p) / 1e6;
}

}  // namespace

BENCHMARK(BM_StlCatFloor)
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_StlRead)
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_StlAdmesh)
    ->Arg(1000000)
    ->Arg(10000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ThreeMfExtract)
    ->Arg(kGrid.cells)
    ->Arg(1632)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
#ifdef HAVE_LIB3MF
BENCHMARK(BM_ThreeMfLib3mfRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#endif
BENCHMARK(BM_XmlExpatModelReader)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XmlExpatMinimal)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XmlLibxml2TextReader)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZipExtract)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--child") return child_main(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
