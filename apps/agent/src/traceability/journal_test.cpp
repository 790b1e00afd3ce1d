// The checks made before any request, and the lookup of a part. The journal's failures in the
// user's words are answered through dispatch/traceability_rpc.hpp and tested there.
#include "traceability/journal.hpp"

#include <gtest/gtest.h>

#include "nimbusway/error.hpp"
#include "record/json.hpp"

namespace traceability {
namespace {

using nimbusway::NimbusWayError;
using Value = record::Value;

// Every written form of a UUID names its run, in lower-case hyphenated form; anything else is
// refused with the one text.
TEST(Journal, RunIdsAreReadInEveryFormOfAUuid) {
  const std::string lower = "3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11";
  for (const char* form :
       {"3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11", "{3F2C1A9E-0D4B-4C6A-8E1F-2B7D9C0A5E11}",
        "3f2c1a9e0d4b4c6a8e1f2b7d9c0a5e11", "urn:uuid:3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11"}) {
    auto id = run_id_param(Value{{"run_id", form}});
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->to_string(), lower);
  }
  for (const Value& bad :
       {Value{{"run_id", 5}}, Value{{"run_id", "x"}}, Value::object(), Value()}) {
    auto id = run_id_param(bad);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), TraceabilityError::invalid_input("run_id must be a UUID"));
  }
}

// A serial is six upper-case hexadecimal digits, or S- and twelve.
TEST(Journal, SerialsAreUpperCaseHexOfTheirTwoLengths) {
  for (const char* ok : {"00AB12", "S-0000000000AB", "FFFFFF"})
    EXPECT_TRUE(is_valid_serial(ok)) << ok;
  for (const char* bad : {"00ab12", "S-12AB", "00AB1", "X-0000000000AB", "S-0000000000ab", ""}) {
    EXPECT_FALSE(is_valid_serial(bad)) << bad;
  }
}

TEST(Journal, PartsFoundByName) {
  auto list = *record::parse(R"({"parts":[{"x":1},{"part":{"name":3}},
      {"part":{"name":"Bracket","id":1}},{"part":{"name":"bracket","id":2}},
      {"part":{"name":"ДЕТАЛЬ","id":3}}]})");
  EXPECT_EQ(find_part_by_name(list, "BRACKET"), (Value{{"name", "Bracket"}, {"id", 1}}));
  EXPECT_EQ((*find_part_by_name(list, "деталь"))["id"], 3);
  EXPECT_FALSE(find_part_by_name(list, "Other"));
  EXPECT_FALSE(find_part_by_name(Value{{"parts", Value::object()}}, "Bracket"));
  EXPECT_FALSE(find_part_by_name(Value::object(), "Bracket"));
}

}  // namespace
}  // namespace traceability
