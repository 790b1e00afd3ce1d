// The golden fixtures: texts made by the reference JSON, date-time and UUID libraries (see
// tools/record-golden), corrected by hand where the agent's texts differ. Each case is read
// straight from text and through a value, and must give exactly the recorded line.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "record/json.hpp"
#include "record/number.hpp"
#include "shapes.hpp"

namespace record {
namespace {

// A file that can't be opened gives an empty list rather than an error here, so the callers check
// the count before they loop. A line that doesn't parse is reported as a failure and left out, and
// the lines after it are still loaded.
std::vector<Value> load(const std::string& name) {
  std::ifstream in(fmt::format("{}/{}", RECORD_TESTDATA_DIR, name));
  std::vector<Value> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

TEST(RecordGolden, EveryCaseGivesTheRecordedLine) {
  auto cases = load("golden.jsonl");
  ASSERT_GT(cases.size(), 500u);
  int failures = 0;
  for (const auto& c : cases) {
    const std::string kind = c["kind"].get<std::string>();
    const std::string mode = c["mode"].get<std::string>();
    const std::string input = c["input"].get<std::string>();
    const std::string expect = c["expect"].get<std::string>();
    const auto* k = examples::find_probe_kind(kind);
    // Leaves the test at an unknown kind, before the null pointer would be used below.
    ASSERT_NE(k, nullptr) << kind;
    // A mode other than "text" goes through a value.
    std::string got = mode == "text" ? k->from_text(input) : k->from_value(input);
    if (got != expect) {
      ++failures;
      ADD_FAILURE() << kind << " " << mode << " input: " << input << "\n  expected: " << expect
                    << "\n  got:      " << got;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(RecordGolden, DoubleLayoutsMatchOverManyValues) {
  auto cases = load("doubles.jsonl");
  ASSERT_GT(cases.size(), 4000u);
  int failures = 0;
  for (const auto& c : cases) {
    // The case holds the double's bits in hex, so no decimal reading can alter it:
    // 3ff0000000000000 is 1.0.
    std::uint64_t bits = std::stoull(c["bits"].get<std::string>(), nullptr, 16);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // The name is also the key of the expected text in the case.
    struct {
      const char* name;
      std::string got;
    } layouts[] = {{"json", json_double(d)},
                   {"plain", plain_double(d)},
                   {"debug", debug_double(d)},
                   {"delta", signed_delta(d)}};
    for (const auto& l : layouts) {
      if (l.got != c[l.name].get<std::string>()) {
        // Counts each mismatch but prints the first 29; the check after the loop still fails on
        // the full count.
        if (++failures < 30) {
          ADD_FAILURE() << l.name << " of " << c["bits"] << ": expected " << c[l.name] << ", got "
                        << l.got;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace record
