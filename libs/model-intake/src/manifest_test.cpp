/*
 * Pins the manifest's JSON form from both sides: the exact text written, and which texts are read
 * back or refused. A shared sample fills the optional parts, non-ASCII names and awkward numbers,
 * so a round trip covers them together. The non-finite test spoils one bound of that same sample.
 */
#include "model_intake/manifest.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace model_intake {
namespace {

Manifest sample() {
  Manifest m;
  Extracted3mfObject o;
  o.name = "Кубик \"q\" \\ \t";
  o.author_name = "Автор";
  o.stl_path = "/out/abc/0/Кубик.stl";
  o.triangle_count = 12;
  o.min = {0, -1.5, 1e-7};
  o.max = {10, 2.25, 1e17};
  m.objects.push_back(o);
  // The second object goes without an author, so the sample holds both the present and the absent
  // form.
  o.author_name.reset();
  o.name = "b";
  m.objects.push_back(o);
  m.dropped_negative_volumes = 2;
  AuthorSettings a;
  a.process = {{"wall_loops", "3"}, {"layer_height", "0.2"}};
  a.per_object["Кубик"] = {{"infill", "20%"}};
  a.plates.push_back({1, {"Кубик", "b"}});
  a.plates.push_back({2, {}});
  m.author = a;
  return m;
}

TEST(Manifest, WritesCompactKeyOrderedText) {
  Manifest m;
  Extracted3mfObject o;
  o.name = "a";
  o.stl_path = "/p/0/a.stl";
  o.triangle_count = 1;
  o.min = {0, 0.5, -3};
  o.max = {10, 1e-7, 1e21};
  m.objects.push_back(o);
  // Whole doubles get ".0" while the integer fields do not, and 1e21 is written with a signed
  // exponent. The unset authorName and author are left out altogether rather than written as null.
  EXPECT_EQ(manifest_to_json(m).value(),
            R"({"format":4,"objects":[{"name":"a","stlPath":"/p/0/a.stl","triangleCount":1,)"
            R"("min":[0.0,0.5,-3.0],"max":[10.0,1e-7,1e+21]}],"dropped_negative_volumes":0})");
  EXPECT_EQ(author_settings_json(std::nullopt), "null");
  // An empty settings object still writes all three keys, which tells it apart from the "null" for
  // no settings.
  EXPECT_EQ(author_settings_json(AuthorSettings{}), R"({"process":{},"perObject":{},"plates":[]})");
}

TEST(Manifest, RoundTripsBitForBit) {
  const Manifest m = sample();
  const std::string text = manifest_to_json(m).value();
  EXPECT_NE(text.find("Кубик"), std::string::npos);  // written unescaped
  EXPECT_NE(text.find(R"(\"q\" \\ \t)"), std::string::npos);
  auto back = manifest_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // Writing the value read back must give the same bytes, so the text is stable as well as the
  // data.
  EXPECT_EQ(manifest_to_json(*back).value(), text);
  Manifest empty;
  auto e = manifest_from_json(manifest_to_json(empty).value());
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, empty);
}

TEST(Manifest, NonFiniteBoundsWriteNullAndDoNotRead) {
  Manifest m = sample();
  m.objects[0].max[2] = std::numeric_limits<double>::infinity();
  const std::string text = manifest_to_json(m).value();
  // The infinity is the last of the three maxima, so its null stands right before the closing
  // bracket.
  EXPECT_NE(text.find("null]"), std::string::npos);
  // Writing such a manifest succeeds, but a bound must be a number when read, so the text cannot
  // be loaded again.
  EXPECT_FALSE(manifest_from_json(text));
}

TEST(Manifest, ReadingRules) {
  // The triangle count is the largest 32-bit unsigned value; a case below goes one higher and must
  // fail.
  const std::string obj =
      R"({"name":"a","stlPath":"p","triangleCount":4294967295,"min":[0,1,2],"max":[3,4,5.5]})";
  struct Case {
    std::string text;
    bool ok;
  };
  // The array form lists fields in declaration order; the fourth, author, may be missing or null,
  // but two entries are too few and five too many. Unknown keys are passed over, while a repeated
  // or missing "format" is refused, as is 4.0 for an integer. Bounds need exactly three numbers.
  const Case cases[] = {
      {R"({"format":4,"objects":[)" + obj + R"(],"dropped_negative_volumes":0})", true},
      {R"({"extra":{"x":[1,2]},"format":4,"objects":[],"dropped_negative_volumes":0,"author":null})",
       true},
      {R"( [4, [], 0] )", true},
      {R"([4, [], 0, null])", true},
      {R"([4, []])", false},
      {R"([4, [], 0, null, 1])", false},
      {R"({"format":4,"format":4,"objects":[],"dropped_negative_volumes":0})", false},
      {R"({"objects":[],"dropped_negative_volumes":0})", false},
      {R"({"format":4.0,"objects":[],"dropped_negative_volumes":0})", false},
      {R"({"format":-1,"objects":[],"dropped_negative_volumes":0})", false},
      {R"({"format":4,"objects":[{"name":"a","stlPath":"p","triangleCount":4294967296,"min":[0,1,2],"max":[3,4,5]}],"dropped_negative_volumes":0})",
       false},
      {R"({"format":4,"objects":[{"name":"a","stlPath":"p","triangleCount":1,"min":[0,1],"max":[3,4,5]}],"dropped_negative_volumes":0})",
       false},
      {R"({"format":4,"objects":[{"name":"a","stlPath":"p","triangleCount":1,"min":null,"max":[3,4,5]}],"dropped_negative_volumes":0})",
       false},
      {R"({"format":4,"objects":[],"dropped_negative_volumes":0,"author":{"process":{"a":"1","a":"2"},"perObject":{},"plates":[]}})",
       true},
      {R"({"format":4,"objects":[],"dropped_negative_volumes":0,"author":{"process":{"a":1},"perObject":{},"plates":[]}})",
       false},
      {R"({"format":4,"objects":[],"dropped_negative_volumes":0} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = manifest_from_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
  // Keys inside the process map follow another rule than field names: a repeat is accepted and the
  // later value wins.
  auto later = manifest_from_json(
      R"({"format":4,"objects":[],"dropped_negative_volumes":0,"author":{"process":{"a":"1","a":"2"},"perObject":{},"plates":[]}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->author->process.at("a"), "2");
}

}  // namespace
}  // namespace model_intake
