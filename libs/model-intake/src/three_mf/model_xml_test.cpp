/*
 * Tests three readers: the one-pass model reader, the same reading spread over threads, and the
 * lookup of the model part's name in a relationships document. Small builders wrap XML fragments
 * into whole documents, and the one-pass reader is held to literal values and exact error text. It
 * then becomes the reference for the split reader: both results are turned into text by describe
 * and compared, while read_split forces small blocks and runs. Where one pass fails, the split
 * reader only has to return nothing, since it gives no text of its own.
 */
#include "three_mf/model_xml.hpp"

#include <gtest/gtest.h>

#include "model_intake/three_mf.hpp"

namespace model_intake::three_mf {
namespace {

// The body lands inside the resources element, so a test that needs a build section must close
// resources itself and open it again before the wrapper's own closing tag. Braces within the
// arguments are harmless, because fmt reads only the format string for them.
std::string model_doc(std::string_view body, std::string_view attrs = "") {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<model xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02" {}>
<resources>{}</resources></model>)",
                     attrs, body);
}

// One object with id 1, three vertices and one triangle, so it uses four of the elements a limit
// allows.
constexpr std::string_view kTetra =
    R"(<object id="1"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="1" y="0" z="0"/>)"
    R"(<vertex x="0" y="1" z="0"/></vertices><triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh></object>)";

// Success is folded into the text "ok", which lets one table hold accepted and refused documents
// side by side.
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

  // The scale turns a length into millimetres, so an inch is 25.4 and a missing unit attribute
  // gives the same 1.0 as "millimeter".
  const std::pair<const char*, double> units[] = {{"micron", 0.001},  {"millimeter", 1},
                                                  {"centimeter", 10}, {"inch", 25.4},
                                                  {"foot", 304.8},    {"meter", 1000}};
  for (const auto& [unit, scale] : units) {
    auto r = parse_model_xml(model_doc("", fmt::format(R"(unit="{}")", unit)), 10);
    ASSERT_TRUE(r) << unit;
    EXPECT_EQ(r->unit_scale, scale);
  }
  // Unit names are matched with their case, and an empty attribute is an unknown unit rather than
  // a missing one.
  EXPECT_EQ(parse_error(model_doc("", R"(unit="Millimeter")")), "unknown 3MF unit Millimeter");
  EXPECT_EQ(parse_error(model_doc("", R"(unit="")")), "unknown 3MF unit ");

  // The body closes resources to fit in a build section, then reopens it for the wrapper. The
  // prefixes are bound to made-up namespaces, so the item and path attributes must be found by
  // local name alone. The last transform mixes a tab and double spaces between its numbers.
  auto items = parse_model_xml(
      model_doc(fmt::format(
          "{}{}", kTetra,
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
  // The value "0" switches printing off, while the word "false" on the third item leaves it on.
  EXPECT_FALSE(items->items[1].printable);
  EXPECT_TRUE(items->items[2].printable);
  EXPECT_EQ(items->items[2].transform, (Transform{2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3}));
  // The kept object spells its type in capitals and must still not count as a model.
  EXPECT_FALSE(
      items->objects.at(5).is_model);       // the empty-element id 5 was not kept, the second is
  EXPECT_FALSE(items->objects.at(5).mesh);  // an empty-element mesh opens nothing
  // Outer spaces and non-ASCII letters of a name survive the reading untouched.
  EXPECT_EQ(items->objects.at(6).name, "  Кубик  ");
  EXPECT_EQ(items->objects.at(6).components.at(0).path, "/3D/other.model");
}

// The first object is an empty element and is not kept in any case. It is the pair "a" and "b"
// that shows a later object replacing an earlier one with the same id.
TEST(ParseModelXml, LastObjectWithAnIdWins) {
  auto r = parse_model_xml(
      model_doc(
          R"(<object id="5" name="first"/><object id="5" name="a"></object><object id="5" name="b"></object>)"),
      10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->objects.at(5).name, "b");
}

TEST(ParseModelXml, ElementLimit) {
  // Mesh and object are left open so that each case can add elements before closing them.
  const std::string three =
      R"(<object id="1"><mesh><vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/><vertex x="0" y="0" z="0"/>)";
  EXPECT_EQ(parse_error(model_doc(three + "</mesh></object>"), 3), "ok");
  // Vertices and triangles share one count and the limit is inclusive: three vertices pass a limit
  // of 3, and the triangle is the fourth element.
  EXPECT_EQ(
      parse_error(model_doc(three + R"(<triangle v1="0" v2="1" v3="2"/></mesh></object>)"), 3),
      "a model part holds more than 3 vertices and triangles");
  // Outside a mesh nothing is read or counted.
  EXPECT_EQ(
      parse_error(
          model_doc(R"(<vertex x="a"/><object id="2"><vertex/></object><mesh><vertex/></mesh>)"),
          0),
      "ok");
}

TEST(ParseModelXml, Errors) {
  const auto in_mesh = [](std::string_view inner) {
    return model_doc(fmt::format(R"(<object id="1"><mesh>{}</mesh></object>)", inner));
  };
  // Some rows sit on an edge. 1e39 is a valid number but beyond the range of a float, and
  // 4294967296 is 2^32, one more than a 32-bit id can hold. The triangle naming vertex 8 comes
  // before the eight vertices, whose indices are 0 to 7, so the index can be judged only once the
  // whole mesh is known. Of the bad transforms one has 11 numbers, while the others have 12 pieces
  // of which one is no finite number.
  const std::pair<std::string, std::string> cases[] = {
      {in_mesh(R"(<vertex x="1" y="2"/>)"), "<vertex> without x, y or z"},
      {in_mesh(R"(<vertex x="1e39" y="2" z="3"/>)"), "vertex coordinate is not finite"},
      {in_mesh(R"(<vertex x="nan" y="2" z="3"/>)"), "vertex coordinate is not finite"},
      {in_mesh(R"(<vertex x="abc" y="2" z="3"/>)"), "bad vertex value abc"},
      {in_mesh(R"(<vertex x="20,000" y="2" z="3"/>)"), "bad vertex value 20,000"},
      {in_mesh(R"(<vertex x=" 1.5 " y="+1E+2" z=".1e3"/>)"), "ok"},
      {in_mesh(R"(<triangle v1="0" v2="1" v3="-2"/>)"), "bad triangle value -2"},
      {in_mesh(R"(<triangle v1="0" v2="1"/>)"), "<triangle> without v1, v2 or v3"},
      {in_mesh(
           R"(<triangle v1="0" v2="1" v3="8"/>)" + std::string(8 * 1, ' ') +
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
  // Lines and columns count from 1: seven characters of the model tag precede the byte 0xFF, which
  // is therefore at column 8. The document type is refused for being there, though its entity is
  // never used, and its message has no position.
  const std::pair<std::string, std::string> cases[] = {
      {"<model><resources></model>", "malformed 3MF XML: mismatched tag at line 1, column 21"},
      {R"(<model><item objectid="1" objectid="2"/></model>)",
       "malformed 3MF XML: duplicate attribute at line 1, column 27"},
      {"<model/><model/>", "malformed 3MF XML: junk after document element at line 1, column 9"},
      {R"(<?xml version="1.0"?><!DOCTYPE model [<!ENTITY a "aaaa">]><model/>)",
       "malformed 3MF XML: document type declarations are not allowed"},
      {"<model>\xff</model>",
       "malformed 3MF XML: not well-formed (invalid token) at line 1, column 8"},
      {"", "malformed 3MF XML: no element found at line 1, column 1"},
  };
  for (const auto& [xml, error] : cases) {
    SCOPED_TRACE(xml);
    EXPECT_EQ(parse_error(xml), error);
  }
}

// --- The reading spread over threads ------------------------------------------------------------

// Everything a reading gives, as text, so that two readings compare with a readable difference.
std::string describe(const ModelPart& p) {
  std::string s = fmt::format("unit {}\n", p.unit_scale);
  const auto transform = [](const Transform& t) { return fmt::format("{}", fmt::join(t, " ")); };
  for (const auto& i : p.items) {
    // A dash stands for an absent path, so that absent and empty differ in the text.
    s += fmt::format("item {} {} {} {}\n", i.object_id, i.path.value_or("-"),
                     transform(i.transform), i.printable);
  }
  // The ordered copy lists objects by id, so the text does not depend on how the part's own
  // container iterates. Items keep their order, which is part of the result.
  const std::map<uint32_t, ModelObject> sorted(p.objects.begin(), p.objects.end());
  for (const auto& [id, o] : sorted) {
    s += fmt::format("object {} {} {}\n", id, o.name.value_or("-"), o.is_model);
    for (const auto& c : o.components) {
      s += fmt::format(" component {} {} {}\n", c.object_id, c.path.value_or("-"),
                       transform(c.transform));
    }
    // An object without a mesh prints nothing here, while an empty mesh prints both headings, so
    // the two cannot be confused.
    if (!o.mesh) continue;
    s += " vertices";
    // fmt prints the shortest digits that read back as the same number, so equal text means equal
    // coordinates.
    for (const auto& v : o.mesh->vertices) s += fmt::format(" {},{},{}", v[0], v[1], v[2]);
    s += "\n triangles";
    for (const auto& t : o.mesh->triangles) s += fmt::format(" {},{},{}", t[0], t[1], t[2]);
    s += "\n";
  }
  return s;
}

// An empty part means the split reader failed or gave up; runs tells whether the workers were
// given anything at all.
struct SplitResult {
  std::optional<ModelPart> part;
  size_t runs = 0;
};

// Small blocks and runs so that tags straddle blocks; the source hands out uneven pieces.
SplitResult read_split(const std::string& xml, size_t block, uint64_t limit = 100000,
                       size_t fail_after = SIZE_MAX) {
  SplitResult r;
  SplitOptions o;
  o.block_bytes = block;
  // A tag cut by a block boundary has to fit in these 64 bytes, so the vertex and triangle tags of
  // grid_mesh are kept shorter. A run of 100 bytes is filled by a few tags, which makes even these
  // short documents yield many runs.
  o.carry_bytes = 64;
  o.run_bytes = 100;
  o.workers = 2;
  o.runs_cut = &r.runs;
  size_t pos = 0, calls = 0;
  r.part = parse_model_xml_split(
      [&](char* out, size_t cap) -> std::expected<size_t, std::string> {
        // The test looks at bytes already handed out, so 0 fails the very first call and the
        // default is never reached.
        if (pos >= fail_after) return std::unexpected(std::string("inflating failed"));
        // Pieces vary from 1 to 211 bytes: the first call offers 38, the second 75, the sixth 12.
        // At the end of the text the middle term is 0, and returning 0 signals the end.
        const size_t n = std::min({cap, xml.size() - pos, 1 + (++calls * 37) % 211});
        std::memcpy(out, xml.data() + pos, n);
        pos += n;
        return n;
      },
      limit, o);
  return r;
}

// Gives the vertices and triangles elements without a mesh around them, so callers can place them
// freely. Asking for triangles needs at least one vertex, because the indices are taken modulo the
// vertex count.
std::string grid_mesh(size_t vertices, size_t triangles) {
  std::string s = "<vertices>\n";
  for (size_t i = 0; i < vertices; ++i) {
    // Both quotes, tabs and line ends, values with references, a '>' in an unread attribute.
    if (i % 3 == 0) {
      s += fmt::format("<vertex x=\"{}.25\" y='{}' z=\"-{}e-1\"/>\n", i, i % 7, i % 5);
    } else if (i % 3 == 1) {
      // The reference spells the last digit of i by its ASCII code: i = 13 gives 51, the character
      // 3. The note holds both ">" and "/>", so a scan that ignores quotes would end the tag too
      // early.
      s += fmt::format("\t<vertex\r\n x = \"&#{};\" y=\"{}\" z=\"0\" note=\"a>b/>\" />\r\n",
                       48 + i % 10, i);
    } else {
      // Reference 46 is the full stop, so x reads as 1.5. No line end follows, which puts the next
      // tag directly against this one.
      s += fmt::format("<vertex z=\"1\" y=\" {} \" x=\"1&#46;5\" />", i);
    }
  }
  s += "</vertices>\n<triangles>\n";
  for (size_t i = 0; i < triangles; ++i) {
    // The modulo keeps each index within the mesh; i = 0 gives 0, 1, 0, a triangle without area
    // that the reader still accepts.
    s += fmt::format("<triangle v1=\"{}\" v2=\"{}\" v3=\"{}\" pid=\"1\"/>\n", i % vertices,
                     (i + 1) % vertices, (i * 7) % vertices);
  }
  return s + "</triangles>\n";
}

std::string document(std::string_view resources,
                     std::string_view head = R"(<?xml version="1.0" encoding="UTF-8"?>)") {
  // The build names objects 1 and 2 even where the resources hold only one of them, which reading
  // accepts. An empty head leaves a newline at the start, allowed in XML only because no
  // declaration follows it.
  return fmt::format(
      "{}\n<model unit=\"inch\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">"
      "<resources>{}</resources><build><item objectid=\"1\"/><item objectid=\"2\" transform=\"1 0 "
      "0 0 1 0 0 0 1 5 6 7\"/></build></model>\n",
      head, resources);
}

TEST(ParseModelXmlSplit, ReadsWhatOnePassReads) {
  const std::string mesh = grid_mesh(60, 80);
  // The same tag counts inside a mesh and is ignored outside one, as around the empty mesh of
  // object 2.
  const std::string fake = R"(<vertex x="9" y="9" z="9"/>)";
  // The rows surround plain tags with things that a cut made on bytes alone could misplace:
  // comments, CDATA, prefixes, a vertex inside a triangle, a mesh within a mesh, a repeated id. No
  // expected values are listed, since the one-pass reading supplies them.
  const std::pair<std::string, std::string> docs[] = {
      {"plain", document(fmt::format(R"(<object id="1" name="a"><mesh>{}</mesh></object>)", mesh))},
      {"tags that only look like vertices",
       document(fmt::format(
           "<object id=\"1\"><mesh><vertices><!-- {0} -->{1}<!--{0}-->{1}<?pi {0}?>{1} text {0}"
           "<![CDATA[{0}{0}]]>{1}<vertex x=\"1\" y=\"2\" z=\"3\" "
           "note=\"{0}\"/>{1}</vertices>{2}</mesh></object>",
           "&lt;vertex x='7' y='7' z='7'/&gt;",
           std::string(R"(<vertex x="1" y="2" z="3"/>)") + "\n" + fake,
           grid_mesh(3, 5).substr(grid_mesh(3, 5).find("<triangles>"))))},
      {"prefixed, open and stray tags",
       document(fmt::format(
           R"(<object id="1"><mesh xmlns:m="urn:m">{0}<m:vertex x="1" y="1" z="1"/>{0}<vertex x="2" y="2" z="2"></vertex>{0})"
           R"(<triangle v1="1" v2="2" v3="3"><vertex x="3" y="3" z="3"/></triangle>{0}</mesh>{0}</object>)"
           R"(<object id="2">{0}<mesh/>{0}</object>)",
           fake))},
      {"a mesh opened again inside a mesh",
       document(fmt::format(
           R"(<object id="1"><mesh>{0}<mesh>{1}</mesh>{0}</mesh></object><object id="2"><mesh>{1}</mesh></object>)",
           grid_mesh(30, 10), grid_mesh(12, 40)))},
      {"an object id given twice",
       document(fmt::format(
           R"(<object id="1"><mesh>{0}</mesh></object><object id="1"><mesh>{1}</mesh></object>)",
           grid_mesh(20, 20), grid_mesh(25, 5)))},
      {"no declaration",
       document(fmt::format(R"(<object id="2"><mesh>{}</mesh></object>)", mesh), "")},
      {"byte order mark",
       "\xEF\xBB\xBF" + document(fmt::format(R"(<object id="1"><mesh>{}</mesh></object>)", mesh))},
      {"Latin-1", document(fmt::format("<object id=\"1\" name=\"caf\xE9\"><mesh>{}<vertex x=\"1\" "
                                       "y=\"2\" z=\"3\" \xE9=\"\xE9\"/>{}</mesh></object>",
                                       grid_mesh(15, 4), mesh),
                           R"(<?xml version="1.0" encoding="iso-8859-1"?>)")},
  };
  for (const auto& [name, xml] : docs) {
    SCOPED_TRACE(name);
    auto one_pass = parse_model_xml(xml, 100000);
    ASSERT_TRUE(one_pass) << one_pass.error();
    // With 40-byte blocks a 49-byte vertex tag can touch three of them, as 1 + 40 + 8 bytes, while
    // the largest size exceeds each whole document.
    for (size_t block : {40, 64, 101, 4096, 1 << 20}) {
      SCOPED_TRACE(block);
      const auto split = read_split(xml, block);
      ASSERT_TRUE(split.part);
      EXPECT_EQ(describe(*split.part), describe(*one_pass));
      // Equal results would also come from a reader that never cuts a run, so the count has to
      // show that it did.
      if (std::string_view(name) == "plain") {
        EXPECT_GT(split.runs, 3u);
      }  // the threads did read
      // A run does not carry the XML declaration, so a worker could not know how to read the byte
      // 0xE9.
      if (std::string_view(name) == "Latin-1") {
        EXPECT_EQ(split.runs, 0u);
      }
    }
  }

  // UTF-16 reads in one pass: a run would be read as UTF-8.
  const std::string ascii =
      document(fmt::format(R"(<object id="1"><mesh>{}</mesh></object>)", grid_mesh(20, 20)),
               R"(<?xml version="1.0" encoding="UTF-16"?>)");
  std::string utf16 = "\xFF\xFE";
  // A zero byte after each character makes little-endian UTF-16, which works because this document
  // is pure ASCII. The braces build a string of two characters; parentheses would mean a count and
  // a fill character.
  for (char c : ascii) utf16 += std::string{c, '\0'};
  auto one_pass = parse_model_xml(utf16, 100000);
  ASSERT_TRUE(one_pass) << one_pass.error();
  const auto split = read_split(utf16, 64);
  ASSERT_TRUE(split.part);
  EXPECT_EQ(describe(*split.part), describe(*one_pass));
  EXPECT_EQ(split.runs, 0u);
}

// Wherever the one-pass reading fails, the split reading gives up (and the caller reads again in
// one pass for the text), also when the fault lies in a run read on a worker.
TEST(ParseModelXmlSplit, GivesUpWhereOnePassFails) {
  // An opening vertices tag with 40 vertices and no closing tag. The with helper adds the tested
  // tag and then the same text without its first 10 characters, the opening tag, so the fault sits
  // between two stretches of 40 good vertices.
  const std::string head = grid_mesh(40, 0).substr(0, grid_mesh(40, 0).find("</vertices>"));
  const auto with = [&](std::string_view tag) {
    return document(fmt::format(R"(<object id="1"><mesh>{}{}{}</vertices></mesh></object>)", head,
                                tag, head.substr(10)));
  };
  // The limit of 80 equals the good vertices alone, so one more vertex makes 81 and fails. Index
  // 999 is well formed by itself and wrong only against the finished mesh.
  const std::pair<std::string, uint64_t> cases[] = {
      {with(R"(<vertex x="abc" y="2" z="3"/>)"), 100000},
      {with(R"(<vertex x="1e39" y="2" z="3"/>)"), 100000},
      {with(R"(<vertex x="1" y="2"/>)"), 100000},
      {with(R"(<vertex x="1" y="2" z="3" x="4"/>)"), 100000},
      {with(R"(<vertex x="&undefined;" y="2" z="3"/>)"), 100000},
      {with(R"(<vertex x="1" y="<" z="3"/>)"), 100000},
      {with(R"(<vertex x="1" y="2" z="3"/ >)"), 100000},
      {with(R"(<vertex x="1" y="2" z="3">)"), 100000},
      {with(R"(<triangle v1="0" v2="1" v3="999"/>)"), 100000},
      {with(R"(<triangle v1="0" v2="1" v3="-1"/>)"), 100000},
      {with(R"(<vertex x="1" y="2" z="3"/>)"), 80},  // the runs pass the limit
      {with(R"(<vertex x="1" y="2" z="3"/></vertices><vertices><vertex x="1" y="2" z="3"/>)"), 80},
  };
  for (const auto& [xml, limit] : cases) {
    SCOPED_TRACE(xml);
    // Confirms first that the row really fails in one pass; otherwise the check below would prove
    // nothing.
    ASSERT_FALSE(parse_model_xml(xml, limit));
    for (size_t block : {64, 1 << 20}) EXPECT_FALSE(read_split(xml, block, limit).part) << block;
  }
  // At the limit exactly, both read.
  const std::string at_limit = with(R"(<vertex x="1" y="2" z="3"/>)");
  ASSERT_TRUE(parse_model_xml(at_limit, 81));
  EXPECT_TRUE(read_split(at_limit, 64, 81).part);

  // A failure of the inflating thread, before or after runs were cut.
  const std::string good = with("");
  EXPECT_TRUE(read_split(good, 64).part);
  // The source fails at once, after a few pieces, or near the end. In the last case, even a piece
  // that jumps past the position leaves the next call to fail instead of reporting the end.
  for (size_t at : {size_t{0}, size_t{300}, good.size() - 5}) {
    EXPECT_FALSE(read_split(good, 64, 100000, at).part) << at;
  }
}

TEST(ModelPartTarget, FindsTheModelRelationship) {
  const auto rels = [](std::string_view body) {
    return fmt::format(
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)",
        body);
  };
  // The thumbnail comes first and must be passed over by its type; both leading slashes are
  // removed from the target that is found.
  auto a = model_part_target(rels(
      R"(<Relationship Target="/Metadata/thumb.png" Id="r0" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail"/>)"
      R"(<Relationship Target="//3D/3dmodel.model" Id="r1" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/>)"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "3D/3dmodel.model");
  auto none = model_part_target(rels(R"(<Relationship Target="/x" Type="other"/>)"));
  ASSERT_TRUE(none);
  // Two layers are told apart: a readable document without a model relationship is a success
  // holding nothing, while malformed XML below is an error.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(model_part_target("<Relationships>"));
}

}  // namespace
}  // namespace model_intake::three_mf
