// Runs the golden tables in testdata/: each case gives a record kind, an input value and either
// the record as written back (compact, keys sorted, number kinds kept) or the exact error text.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "record/json.hpp"
#include "requests/probe.hpp"

namespace requests {
namespace {

namespace fs = std::filesystem;

fs::path testdata() { return fs::path(AGENT_SOURCE_DIR) / "apps/agent/src/requests/testdata"; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Case {
  std::string file;
  std::size_t index;
  record::Value entry;
};

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(testdata())) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto table = record::parse(slurp(f));
    if (!table || !table->is_array()) {
      ADD_FAILURE() << f << ": not a JSON array: " << (table ? "" : table.error().text());
      continue;
    }
    std::size_t i = 0;
    for (auto& c : *table) cases.push_back(Case{f.filename().string(), i++, std::move(c)});
  }
  return cases;
}

// The input is given as a value and sent as text, as the session would receive it; a case may
// give "input_text" instead where the text itself matters.
std::string input_text(const record::Value& entry) {
  if (entry.contains("input_text")) return entry["input_text"].get<std::string>();
  return record::to_compact(entry.at("input"));
}

TEST(RequestGoldens, EveryCaseReadsAsRecorded) {
  const auto cases = load_cases();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto& entry = c.entry;
    const std::string kind = entry.at("kind").get<std::string>();
    SCOPED_TRACE(c.file + " #" + std::to_string(c.index) + " " + kind + ": " +
                 entry.value("note", std::string()));
    const ProbeKind* probe = find_probe_kind(kind);
    ASSERT_NE(probe, nullptr) << "no such kind";
    auto got = probe->run(input_text(entry));
    if (entry.contains("error")) {
      ASSERT_FALSE(got.has_value()) << "read as " << *got;
      EXPECT_EQ(got.error(), entry["error"].get<std::string>());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, record::to_compact(entry.at("output")));
    }
  }
}

// generated.jsonl holds the same cases read by the serde mirrors of tools/request-goldens, with
// the agent's texts where those libraries differ (lines with a "note").
TEST(RequestGoldens, GeneratedCasesAgree) {
  std::istringstream lines(slurp(testdata() / "generated.jsonl"));
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto entry = record::parse(line);
    ASSERT_TRUE(entry.has_value()) << line;
    const std::string kind = entry->at("kind").get<std::string>();
    const std::string input = entry->at("input").get<std::string>();
    SCOPED_TRACE("generated.jsonl line " + std::to_string(++n) + " " + kind + " " + input);
    const ProbeKind* probe = find_probe_kind(kind);
    ASSERT_NE(probe, nullptr) << "no such kind";
    auto got = probe->run(input);
    if (entry->contains("error")) {
      ASSERT_FALSE(got.has_value()) << "read as " << *got;
      EXPECT_EQ(got.error(), entry->at("error").get<std::string>());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, entry->at("output").get<std::string>());
    }
  }
  // Regenerate (tools/request-goldens) whenever a table changes.
  EXPECT_EQ(n, load_cases().size());
}

// The probe command's two modes: straight from text errors carry their position.
TEST(RequestGoldens, ProbeModesDifferOnlyInPositions) {
  const ProbeKind* probe = find_probe_kind("PrinterAddParams");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->from_text(R"({"name":"a"})"), "missing field `address` at line 1 column 12");
  EXPECT_EQ(probe->from_value(R"({"name":"a"})"), "missing field `address`");
  const std::string ok = R"({"address":"b","camera_url":null,"kind":"klipper","name":"a"})";
  EXPECT_EQ(probe->from_text(R"({"name":"a","address":"b"})"), ok);
  EXPECT_EQ(probe->from_value(R"({"name":"a","address":"b"})"), ok);
}

// A declared record without a single golden case is a record nobody has looked at.
TEST(RequestGoldens, EveryKindHasACase) {
  std::set<std::string> seen;
  for (const auto& c : load_cases()) seen.insert(c.entry.at("kind").get<std::string>());
  for (const auto& k : probe_kinds()) {
    EXPECT_TRUE(seen.count(std::string(k.name))) << k.name << " has no golden case";
  }
}

}  // namespace
}  // namespace requests
