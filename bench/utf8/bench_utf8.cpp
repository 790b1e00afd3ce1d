// A multi-megabyte message through each place that checks its UTF-8: a G-code-like text that is
// mostly ASCII with some accented and Cyrillic words, and one that is Cyrillic throughout.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/sqlite.hpp"
#include "record/json.hpp"
#include "server/session.hpp"

namespace {

constexpr std::size_t kSize = 4u << 20;

std::string repeated(std::string_view chunk) {
  std::string s;
  s.reserve(kSize + chunk.size());
  while (s.size() < kSize) s += chunk;
  return s;
}

const std::string& mostly_ascii() {
  static const std::string s = repeated(
      "G1 X120.512 Y98.004 E0.04213 ; périmètre extérieur, слой 12 "
      "M117 Printing layer 12 of 340 - remaining 01:22:10 ");
  return s;
}

const std::string& cyrillic() {
  static const std::string s = repeated("Печать не отправлена: принтер не ответил вовремя. ");
  return s;
}

const std::string& text_of(const benchmark::State& state) {
  return state.range(0) == 0 ? mostly_ascii() : cyrillic();
}

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "mostly ASCII" : "Cyrillic");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text_of(state).size()));
}

// The text of a WebSocket reply that carries the message as a string member.
void BM_WireText(benchmark::State& state) {
  const nlohmann::json value = {{"text", text_of(state)}};
  for (auto _ : state) benchmark::DoNotOptimize(server::to_wire(value));
  label(state);
}
BENCHMARK(BM_WireText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A request that carries the message as a string member.
void BM_ReadJsonText(benchmark::State& state) {
  const std::string text = "{\"text\":\"" + text_of(state) + "\"}";
  for (auto _ : state) benchmark::DoNotOptimize(record::parse(text));
  label(state);
}
BENCHMARK(BM_ReadJsonText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A text column read back from the database.
void BM_SqliteText(benchmark::State& state) {
  auto conn = db::Connection::open_in_memory();
  conn.execute_batch("CREATE TABLE t (v TEXT NOT NULL)");
  conn.execute("INSERT INTO t (v) VALUES (?1)", text_of(state));
  auto stmt = conn.prepare("SELECT v FROM t");
  for (auto _ : state) {
    benchmark::DoNotOptimize(stmt.query_row([](const db::Row& r) { return r.text(0); }));
  }
  label(state);
}
BENCHMARK(BM_SqliteText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The lossy copy that some callers compared with the input to check it.
void BM_LossyCopy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::utf8_lossy(text_of(state)));
  label(state);
}
BENCHMARK(BM_LossyCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
