/*
 * Pins the text forms of the opt-in level and of SnapshotTelemetry by converting them with
 * record::from_text and record::to_text. The exact spelling and member order matter here, not only
 * that a value survives the round trip.
 */
#include "telemetry/records.hpp"

#include <gtest/gtest.h>

#include "record/record.hpp"

namespace telemetry {
namespace {

using prefs::OptInLevel;

TEST(OptInLevelRecord, ReadsBothFormsAndWritesTheText) {
  struct Case {
    std::string_view text;
    // Without a level the text must be refused, and `error` is then a part of the expected
    // message.
    std::optional<OptInLevel> level;
    std::string error;
  };
  const Case cases[] = {
      {R"("geometry")", OptInLevel::Geometry, ""},
      {R"(  "anonymous")", OptInLevel::Anonymous, ""},
      {R"({"off":null})", OptInLevel::Off, ""},
      {R"("Frames")", std::nullopt,
       "unknown variant `Frames`, expected one of `off`, `anonymous`, `frames`, `geometry`"},
      {R"({"off":1})", std::nullopt, "invalid type"},
      {R"({"off":null,"frames":null})", std::nullopt, ""},
      {R"(3)", std::nullopt, ""},
      {"", std::nullopt, "EOF"},
  };
  for (const auto& c : cases) {
    auto read = record::from_text<OptInLevel>(c.text);
    if (c.level) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.level) << c.text;
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    // An empty `error` is found at position 0 of any message, so those cases check only that
    // reading fails.
    EXPECT_NE(read.error().message.find(c.error), std::string::npos)
        << c.text << ": " << read.error().message;
  }
  EXPECT_EQ(record::to_text(OptInLevel::Frames), R"("frames")");
}

TEST(SnapshotTelemetry, PrettyMembersInOrderWithNullMeshAndSignedStart) {
  SnapshotTelemetry s;
  s.started_at = -5;
  s.opt_in_level = OptInLevel::Geometry;
  s.platform = current_platform();
  EXPECT_EQ(s.platform.os, "linux");
  // current_platform() depends on the build, so the architecture is fixed to keep the expected
  // text the same on every machine.
  s.platform.arch = "x86_64";
  EXPECT_EQ(record::to_text(s, true),
            "{\n"
            "  \"started_at\": -5,\n"
            "  \"opt_in_level\": \"geometry\",\n"
            "  \"platform\": {\n"
            "    \"os\": \"linux\",\n"
            "    \"arch\": \"x86_64\"\n"
            "  },\n"
            "  \"mesh_metadata\": null\n"
            "}");
  // Covers the other state of the optional: a nested object with an array of mixed types must come
  // back equal.
  s.mesh_metadata = record::Value::object({{"z", 1}, {"a", {1.5, "x"}}});
  const std::string text = record::to_text(s, true);
  EXPECT_NE(text.find("\"mesh_metadata\": {"), std::string::npos) << text;
  auto back = record::from_text<SnapshotTelemetry>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->opt_in_level, OptInLevel::Geometry);
  EXPECT_EQ(back->started_at, -5);
  EXPECT_EQ(*back->mesh_metadata, *s.mesh_metadata);
}

}  // namespace
}  // namespace telemetry
