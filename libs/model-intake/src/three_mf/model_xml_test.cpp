#include <gtest/gtest.h>

#include "model_intake/three_mf.hpp"

namespace model_intake::three_mf {
namespace {

std::string model_doc(std::string_view body, std::string_view attrs = "") {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<model xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02" {}>
<resources>{}</resources></model>)",
                     attrs, body);
}

constexpr std::string_view kTetra =
    R"(<object id="1"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="1" y="0" z="0"/>)"
    R"(<vertex x="0" y="1" z="0"/></vertices><triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh></object>)";

std::string parse_error(const std::string& xml, uint64_t limit = 1000) {
  auto r = parse_model_xml(xml, limit);
  return r ? "ok" : r.error();
}

TEST(ParseModelXml, UnitsItemsAndObjects) {
  auto plain = parse_model_xml(model_doc(kTetra), 1000);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->unit_scale, 1.0);
  ASSERT_TRUE(plain->objects.contains(1));
  EXPECT_EQ(plain->objects[1].mesh->vertices.size(), 3u);
  EXPECT_EQ(plain->objects[1].mesh->triangles[0], (std::array<uint32_t, 3>{0, 1, 2}));

  const std::pair<const char*, double> units[] = {{"micron", 0.001}, {"millimeter", 1},
                                                  {"centimeter", 10}, {"inch", 25.4},
                                                  {"foot", 304.8},   {"meter", 1000}};
  for (const auto& [unit, scale] : units) {
    auto r = parse_model_xml(model_doc("", fmt::format(R"(unit="{}")", unit)), 10);
    ASSERT_TRUE(r) << unit;
    EXPECT_EQ(r->unit_scale, scale);
  }
  EXPECT_EQ(parse_error(model_doc("", R"(unit="Millimeter")")), "unknown 3MF unit Millimeter");
  EXPECT_EQ(parse_error(model_doc("", R"(unit="")")), "unknown 3MF unit ");

  auto items = parse_model_xml(
      model_doc(fmt::format("{}{}", kTetra,
            R"(<object id="5" type="support"/><object id="5" type="SUPPORT"><mesh/></object>)"
            R"(<object id="6" name="  Кубик  "><components><component objectid="1" p:path="/3D/other.model" xmlns:p="x"/></components></object>
            </resources><build><item objectid="1"/><p:item p:objectid="6" printable="0" xmlns:p="y"/>
            <item objectid="1" printable="false" transform="2 0 0	0 2 0  0 0 2 1 2 3"/></build><resources>)")),
      1000);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->items.size(), 3u);
  EXPECT_TRUE(items->items[0].printable);
  EXPECT_EQ(items->items[0].transform, kIdentity);
  EXPECT_FALSE(items->items[0].path);
  EXPECT_EQ(items->items[1].object_id, 6u);
  EXPECT_FALSE(items->items[1].printable);
  EXPECT_TRUE(items->items[2].printable);
  EXPECT_EQ(items->items[2].transform, (Transform{2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3}));
  EXPECT_FALSE(items->objects.at(5).is_model);  // the empty-element id 5 was not kept, the second is
  EXPECT_FALSE(items->objects.at(5).mesh);  // an empty-element mesh opens nothing
  EXPECT_EQ(items->objects.at(6).name, "  Кубик  ");
  EXPECT_EQ(items->objects.at(6).components.at(0).path, "/3D/other.model");
}

TEST(ParseModelXml, LastObjectWithAnIdWins) {
  auto r = parse_model_xml(model_doc(R"(<object id="5" name="first"/><object id="5" name="a"></object><object id="5" name="b"></object>)"), 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->objects.at(5).name, "b");
}

TEST(ParseModelXml, ElementLimit) {
  const std::string three = R"(<object id="1"><mesh><vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/>)";
  EXPECT_EQ(parse_error(model_doc(three + "</mesh></object>"), 3), "ok");
  EXPECT_EQ(parse_error(model_doc(three + R"(<triangle v1="0" v2="1" v3="2"/></mesh></object>)"), 3),
            "a model part holds more than 3 vertices and triangles");
  // Outside a mesh nothing is read or counted.
  EXPECT_EQ(parse_error(model_doc(R"(<vertex x="a"/><object id="2"><vertex/></object><mesh><vertex/></mesh>)"), 0), "ok");
}

TEST(ParseModelXml, Errors) {
  const auto in_mesh = [](std::string_view inner) {
    return model_doc(fmt::format(R"(<object id="1"><mesh>{}</mesh></object>)", inner));
  };
  const std::pair<std::string, std::string> cases[] = {
      {in_mesh(R"(<vertex x="1" y="2"/>)"), "<vertex> without x, y or z"},
      {in_mesh(R"(<vertex x="1e39" y="2" z="3"/>)"), "vertex coordinate is not finite"},
      {in_mesh(R"(<vertex x="nan" y="2" z="3"/>)"), "vertex coordinate is not finite"},
      {in_mesh(R"(<vertex x="abc" y="2" z="3"/>)"), "bad vertex value abc"},
      {in_mesh(R"(<vertex x="20,000" y="2" z="3"/>)"), "bad vertex value 20,000"},
      {in_mesh(R"(<vertex x=" 1.5 " y="+1E+2" z=".1e3"/>)"), "ok"},
      {in_mesh(R"(<triangle v1="0" v2="1" v3="-2"/>)"), "bad triangle value -2"},
      {in_mesh(R"(<triangle v1="0" v2="1"/>)"), "<triangle> without v1, v2 or v3"},
      {in_mesh(R"(<triangle v1="0" v2="1" v3="8"/>)" + std::string(8 * 1, ' ') +
               R"(<vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/>)"
               R"(<vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/>)"),
       "object 1: triangle refers to vertex 8, the mesh has 8"},
      {model_doc(R"(<object/>)"), "ok"},
      {model_doc(R"(<object></object>)"), "<object> without id"},
      {model_doc(R"(<object id="x1"></object>)"), "bad object value x1"},
      {model_doc(R"(<object id=" 7 "></object>)"), "ok"},
      {model_doc(R"(<object id="4294967296"></object>)"), "bad object value 4294967296"},
      {model_doc(R"(<item/>)"), "<item> without objectid"},
      {model_doc(R"(<object id="1"><component objectid="+"/></object>)"), "bad component value +"},
      {model_doc(R"(<item objectid="1" transform="1 0 0 0 1 0 0 0 1 0 0"/>)"),
       "transform needs 12 numbers: 1 0 0 0 1 0 0 0 1 0 0"},
      {model_doc(R"(<item objectid="1" transform="1 0 0 0 1 0 0 0 1 nan 0 0"/>)"),
       "bad transform 1 0 0 0 1 0 0 0 1 nan 0 0"},
      {model_doc(R"(<item objectid="1" transform="1,0 0 0 0 1 0 0 0 1 0 0 0"/>)"),
       "bad transform 1,0 0 0 0 1 0 0 0 1 0 0 0"},
  };
  for (const auto& [xml, error] : cases) {
    SCOPED_TRACE(xml);
    EXPECT_EQ(parse_error(xml), error);
  }
}

TEST(ParseModelXml, MalformedXmlIsRefused) {
  const std::string cases[] = {
      "<model><resources></model>",
      R"(<model><item objectid="1" objectid="2"/></model>)",
      "<model/><model/>",
      R"(<?xml version="1.0"?><!DOCTYPE model [<!ENTITY a "aaaa">]><model/>)",
      "<model>\xff</model>",
      "",
  };
  for (const auto& xml : cases) {
    SCOPED_TRACE(xml);
    EXPECT_TRUE(parse_error(xml).starts_with("malformed 3MF XML: ")) << parse_error(xml);
  }
}

TEST(ModelPartTarget, FindsTheModelRelationship) {
  const auto rels = [](std::string_view body) {
    return fmt::format(R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)", body);
  };
  auto a = model_part_target(rels(
      R"(<Relationship Target="/Metadata/thumb.png" Id="r0" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail"/>)"
      R"(<Relationship Target="//3D/3dmodel.model" Id="r1" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/>)"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "3D/3dmodel.model");
  auto none = model_part_target(rels(R"(<Relationship Target="/x" Type="other"/>)"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(model_part_target("<Relationships>"));
}

}  // namespace
}  // namespace model_intake::three_mf
