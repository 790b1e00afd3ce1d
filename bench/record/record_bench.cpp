// Text to value, value to text, and reading a typical PrintSubmitParams.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "record/json.hpp"
#include "record/record.hpp"
#include "shapes.hpp"

namespace {

// Counts the calls of the operator new below across the whole program. Readers take the difference
// around the work they measure. Relaxed order is enough, since no other data depends on the count.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Replaces the global operator for the program, library code included; the standard array form
// calls it too and is counted with it. malloc may return null for 0 bytes, which would look like a
// failure here, so at least 1 byte is requested.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// About 1 MB of the mix an agent sees: records with texts, integers, floats, flags, nulls,
// nested arrays and objects, some escapes and non-ASCII text.
std::string mixed_document() {
  std::string s = "[";
  // The size is tested before each record, so the text ends at most one record past 1 MiB, plus
  // the closing bracket.
  for (int i = 0; s.size() < (1u << 20); ++i) {
    if (i) s += ',';
    // The unsigned product wraps at 32 bits, and as the factor is odd, different i give different
    // ids: 0 gives 00000000 and 1 gives 9e3779b1. In the raw string the backslashes reach the
    // document as JSON escapes, and doubled braces are how fmt writes a single one.
    s += fmt::format(
        R"({{"id":"{:08x}-job","printer_id":"printer-{}","state":"printing","progress":{},)"
        R"("temps":{{"nozzle":[{},{}],"bed":[{},60.0]}},"layer":{},"eta_s":{},"paused":false,)"
        R"("error":null,"note":"line\n\"quoted\" héllo","tags":["pla","0.4mm","draft"],)"
        R"("delta":-{}.5e-3,"settings":{{"layer_height":0.2,"infill":"gyroid","walls":3}}}})",
        i * 2654435761u, i % 7, (i % 1000) / 10.0, 200 + i % 20, 215.5, 55 + i % 5, i % 300,
        100000 + i, i % 9);
  }
  s += "]";
  return s;
}

std::string big_string_document() {
  std::string body;
  body.reserve(8u << 20);
  // The doubled backslash puts the two characters of a JSON escape into the text, one in every 59
  // bytes, so a parser has to translate the string and can't copy it in one piece.
  const std::string_view chunk = "The quick brown fox jumps over the lazy dog, 0123456789 \\n ";
  while (body.size() < (8u << 20)) body += chunk;
  return "\"" + body + "\"";
}

// Built on the first call and kept, so all benchmarks of the mixed text work on the same bytes.
// They fetch it before their loops, outside the measured time.
const std::string& mixed() {
  static const std::string s = mixed_document();
  return s;
}
const std::string& big_string() {
  static const std::string s = big_string_document();
  return s;
}

void BM_Parse_Mixed_Record(benchmark::State& state) {
  const auto& text = mixed();
  for (auto _ : state) {
    auto v = record::parse(text);
    benchmark::DoNotOptimize(v);
  }
  // Input bytes over all iterations, from which the library derives bytes per second. That makes
  // the figure comparable with the 8 MiB string despite the different sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse_Mixed_Record)->Unit(benchmark::kMillisecond);

void BM_Parse_Mixed_Nlohmann(benchmark::State& state) {
  const auto& text = mixed();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse_Mixed_Nlohmann)->Unit(benchmark::kMillisecond);

// The whole document is a single string token, so the figure shows string scanning and unescaping
// almost alone, with hardly any structure to build.
void BM_Parse_8MiBString_Record(benchmark::State& state) {
  const auto& text = big_string();
  for (auto _ : state) {
    auto v = record::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse_8MiBString_Record)->Unit(benchmark::kMillisecond);

void BM_Parse_8MiBString_Nlohmann(benchmark::State& state) {
  const auto& text = big_string();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse_8MiBString_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_Compact_Mixed_Record(benchmark::State& state) {
  auto v = *record::parse(mixed());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = record::to_compact(v);
    // The output length is summed, not the source length, because the compact text need not be as
    // long as the text it was parsed from.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Compact_Mixed_Record)->Unit(benchmark::kMillisecond);

void BM_Compact_Mixed_Nlohmann(benchmark::State& state) {
  // Parsed by record::parse as in the benchmark before, so both writers start from the same value
  // and only the writing differs.
  auto v = *record::parse(mixed());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = v.dump();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Compact_Mixed_Nlohmann)->Unit(benchmark::kMillisecond);

// A typical agent.print.submit: two bindings, a snapshot with a few settings, three presets
// and a run id.
const char* kSubmit = R"({
  "printer_id": "01HZX3K5Q8D4T7N2M6B9C1V0RA",
  "project_hash": "9f2c4b7d1e0a58c3b6d2e4f1a7c9b0d3e5f6a1b2c3d4e5f60718293a4b5c6d7e",
  "gcode_path": "C:\\Users\\me\\AppData\\Roaming\\vantrel\\jobs\\plate_1.gcode",
  "remote_name": "plate_1.gcode",
  "preset_ids": ["67e55044-10b1-426f-9247-bb680e5fe0c8", "5f1d7c2a-9b3e-4d6f-8a1c-2e4b6d8f0a1c",
                 "0b9e8d7c-6a5f-4e3d-2c1b-0a9f8e7d6c5b"],
  "traceability_run_id": "3c6e0b8a-9f1d-4a2b-8c7e-5d4f3a2b1c0d",
  "vexmoor_bindings": [{"machine_slot": "T0", "head_idx": 0}, {"machine_slot": "T1", "head_idx": 1}],
  "experience_snapshot": {"version": 1, "settings": {"layer_height": 0.2, "infill_density": "15%",
                          "wall_loops": 3, "support": false}, "object_count": 2,
                          "has_object_overrides": false},
  "start": true
})";

// Reads the struct from values that are already parsed. from_value takes its argument by move, so
// each read needs a copy of its own; these are made in batches while the timer is paused, which
// spreads the cost of pausing over 256 reads.
void BM_Read_PrintSubmitParams(benchmark::State& state) {
  const record::Value source = *record::parse(kSubmit);
  constexpr int kBatch = 256;
  std::vector<record::Value> copies;
  std::size_t reads = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    copies.assign(kBatch, source);
    state.ResumeTiming();
    // Taken after the copies are made, so their allocations are not counted. Frees don't lower the
    // counter, so the difference is the number of allocations, not the memory held.
    std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto& v : copies) {
      auto r = record::from_value<record::examples::PrintSubmitParams>(std::move(v));
      benchmark::DoNotOptimize(r);
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    reads += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(reads));
  // An inverted rate is elapsed time divided by the count: 256 reads in 64 microseconds show as
  // 250 ns each.
  state.counters["ns_per_read"] = benchmark::Counter(
      static_cast<double>(reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_read"] =
      static_cast<double>(allocations) / static_cast<double>(reads ? reads : 1);
}
BENCHMARK(BM_Read_PrintSubmitParams);

// The same struct straight from the text, so parsing is included in both the time and the
// allocations; the difference from the benchmark above is the price of the text.
void BM_Read_PrintSubmitParams_FromText(benchmark::State& state) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::size_t before = g_allocations.load(std::memory_order_relaxed);
    auto r = record::from_text<record::examples::PrintSubmitParams>(kSubmit);
    benchmark::DoNotOptimize(r);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  // One read per iteration, so the iteration count is the divisor.
  state.counters["allocs_per_read"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Read_PrintSubmitParams_FromText);

}  // namespace

BENCHMARK_MAIN();
