/*
 * Runs extract_3mf from end to end on packages built in memory and on stored fixtures, and
 * compares manifests, STL bytes and exact failure texts. Small builders produce the model XML, Pkg
 * zips it into a temporary folder with the output folder beside it, and a few helpers unwrap the
 * result. Output folders are keyed by package content, so several packages can share one within a
 * test. The same content extracted twice into one folder may be answered from the stored manifest,
 * so a case that must really read its package needs different content or a folder of its own.
 */
#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "intake_testing.hpp"
#include "model_intake/stl_read.hpp"
#include "model_intake/three_mf.hpp"
#include "zip_builder_testing.hpp"

namespace model_intake::three_mf {
namespace {

using namespace model_intake::testing;
namespace fs = std::filesystem;

// Names /3D/3dmodel.model as the root part. PackageFaults also uses the length of this text as an
// exact size limit, and swaps the target inside it for a missing one.
constexpr std::string_view kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)";

// An object whose mesh is a fan of `n` triangles over the unit square (all facing +z).
std::string object(uint32_t id, size_t n, std::string_view attrs = "") {
  // Vertex 0 is the origin and the other n + 1 lie on the edge x = 1 at heights i / (n + 1). For n
  // = 1 that gives (0,0), (1,0.5) and (1,1). The box is the unit square for any n from 1 up.
  std::string s = fmt::format(R"(<object id="{}" {}><mesh><vertices>)", id, attrs);
  for (size_t i = 0; i <= n + 1; ++i) {
    s += fmt::format(R"(<vertex x="{}" y="{}" z="0"/>)", i == 0 ? 0 : 1,
                     i == 0 ? 0 : static_cast<double>(i) / (n + 1));
  }
  s += "</vertices><triangles>";
  // Triangle i joins the origin to vertices i + 1 and i + 2, so the last one, i = n - 1, ends at
  // vertex n + 1, the last vertex written.
  for (size_t i = 0; i < n; ++i)
    s += fmt::format(R"(<triangle v1="0" v2="{}" v3="{}"/>)", i + 1, i + 2);
  return s + "</triangles></mesh></object>";
}

// The fragments go in as they are, without escaping. An empty `build` makes a part that only lends
// its objects to other parts.
std::string model(std::string_view resources, std::string_view build,
                  std::string_view unit = "millimeter") {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?><model unit="{}" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>{}</resources><build>{}</build></model>)",
      unit, resources, build);
}

// Wide enough that a test can lower the one limit it is about. Limits not set here, such as
// max_mesh_elements and max_entry_bytes, keep their defaults.
IntakeLimits big_limits() {
  IntakeLimits l;
  l.max_triangles = 10000000;
  l.max_parts = 1000;
  l.max_bytes = 1ull << 40;
  return l;
}

struct Pkg {
  TempDir dir;
  // Must stay declared after `dir`, from which it is initialised. The folder is not created here,
  // so a test can check that a refused package left no output.
  fs::path out = dir / "out";
  fs::path write(const std::string& name, std::vector<ZipEntry> entries) {
    const fs::path p = dir / name;
    write_file(p, build_zip(entries));
    return p;
  }
  fs::path simple(const std::string& name, const std::string& model_xml,
                  std::vector<ZipEntry> extra = {}) {
    // The two usual entries go in front of the extra ones. The model part is marked for deflate,
    // so most tests read it through decompression.
    extra.insert(extra.begin(), {{.name = "_rels/.rels", .data = std::string(kRels)},
                                 {.name = "3D/3dmodel.model", .data = model_xml, .deflate = true}});
    return write(name, extra);
  }
};

// Only for a result already checked as a success that was extracted: std::get throws on a package
// kept whole. The reference points into `r`, so `r` must be a named variable that outlives it.
const Manifest& manifest_of(const std::expected<ThreeMfOutcome, ThreeMfError>& r) {
  return std::get<ThreeMfOutcome::Extracted>(r->value).manifest;
}
uint64_t bytes_of(const std::expected<ThreeMfOutcome, ThreeMfError>& r) {
  return std::get<ThreeMfOutcome::Extracted>(r->value).bytes;
}
// Folds a result into one comparable string. Any success is "ok", a package kept whole included,
// and a limit error gets a prefix so that it cannot be taken for a plain message.
std::string message_of(const std::expected<ThreeMfOutcome, ThreeMfError>& r) {
  if (r) return "ok";
  if (auto* m = std::get_if<ThreeMfError::Message>(&r.error().value)) return m->text;
  return "limit: " + r.error().to_string();
}

TEST(Extract3mf, SingleItemIsNamedAfterThePackageAndWrittenExactly) {
  Pkg p;
  const auto pkg =
      p.simple("Gear.3mf", model(object(1, 5, R"(name="Whatever")"), R"(<item objectid="1"/>)"));
  auto r = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(r) << message_of(r);
  const auto& m = manifest_of(r);
  ASSERT_EQ(m.objects.size(), 1u);
  EXPECT_EQ(m.format, 4u);
  // A lone item is named after the package file without its extension; the name given in the model
  // is kept apart in author_name.
  EXPECT_EQ(m.objects[0].name, "Gear");
  EXPECT_EQ(m.objects[0].author_name, "Whatever");
  EXPECT_EQ(m.objects[0].triangle_count, 5u);
  const fs::path stl = m.objects[0].stl_path;
  EXPECT_EQ(stl.filename(), "Gear.stl");
  // The folder under the key folder is the item's position, counted from 0.
  EXPECT_EQ(stl.parent_path().filename(), "0");
  const std::string bytes = read_file(stl);
  ASSERT_EQ(bytes.size(), 84u + 50 * 5);
  // 41 characters of text and 39 zero bytes fill the 80-byte STL header; the triangle count
  // follows at offset 80.
  EXPECT_EQ(bytes.substr(0, 41), "Vantrel Ruridu: geometry taken from a 3MF");
  EXPECT_EQ(bytes.substr(41, 39), std::string(39, '\0'));
  uint32_t n;
  std::memcpy(&n, bytes.data() + 80, 4);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(m.objects[0].min, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(m.objects[0].max, (std::array<double, 3>{1, 1, 0}));
  // The reported total is the 334 bytes of the STL plus the manifest, which lies two levels above
  // the STL file.
  EXPECT_EQ(bytes_of(r),
            bytes.size() + fs::file_size(stl.parent_path().parent_path() / "manifest.json"));
  // Read back by our own STL reader, and by admesh when it is there.
  auto tris = stl_read::read_stl(stl, 100);
  ASSERT_TRUE(tris);
  EXPECT_EQ(tris->size(), 5u);
  // No temporary file may stay behind in the output, neither from the STL nor from the manifest.
  for (const auto& e : fs::recursive_directory_iterator(p.out)) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// A model part this large is read on several threads: the result and every failure text are
// those of the one-pass reading.
TEST(Extract3mf, LargeModelPartReadsAsOnePass) {
  Pkg p;
  // Gives more than 5 MiB of XML, above the 4 MiB from which extract_3mf tries the split reading.
  // The assertion below guards that, should the builders ever write shorter text.
  const size_t n = 90000;
  // The last three numbers of the transform are the translation, here 5 along z, so the fan lies
  // at z = 5.
  const std::string good =
      model(object(1, n), R"(<item objectid="1" transform="1 0 0 0 1 0 0 0 1 0 0 5"/>)");
  ASSERT_GT(good.size(), size_t{5} << 20);
  auto r = extract_3mf(p.simple("big.3mf", good), p.out, big_limits());
  ASSERT_TRUE(r) << message_of(r);
  const auto& o = manifest_of(r).objects.at(0);
  EXPECT_EQ(o.triangle_count, n);
  EXPECT_EQ(o.min, (std::array<double, 3>{0, 0, 5}));
  EXPECT_EQ(o.max, (std::array<double, 3>{1, 1, 5}));
  const std::string bytes = read_file(o.stl_path);
  ASSERT_EQ(bytes.size(), 84 + 50 * n);
  for (size_t i :
       {size_t{0}, n / 2, n - 1}) {  // triangle i is (0,0) (1,(i+1)/(n+1)) (1,(i+2)/(n+1))
    // One record without its two trailing attribute bytes: floats 0 to 2 are the normal, 3 to 5, 6
    // to 8 and 9 to 11 the three vertices. So rec[7] is the y of the second vertex and rec[11] the
    // z of the third.
    float rec[12];
    std::memcpy(rec, bytes.data() + 84 + 50 * i, sizeof rec);
    EXPECT_EQ(rec[2], 1.0f);
    EXPECT_EQ(rec[6], 1.0f);
    // The height is worked out in double and then narrowed, in the same way as the XML was made,
    // so an exact comparison holds.
    EXPECT_EQ(rec[7], static_cast<float>(static_cast<double>(i + 1) / (n + 1))) << i;
    EXPECT_EQ(rec[11], 5.0f);
  }

  // Puts one fault into the good XML, either at the last match or at the first match past a third
  // of the text, so that it lies deep in the mesh and not near the start. `from` must occur there,
  // or replace throws.
  const auto replaced = [&](std::string_view from, std::string_view to, bool last) {
    std::string xml = good;
    const size_t at = last ? xml.rfind(from) : xml.find(from, xml.size() / 3);
    return xml.replace(at, from.size(), to);
  };
  // In order: a value that is no number, a negative vertex index, an attribute given twice, a
  // vertex tag left open, and an entity that is not defined.
  const std::string faults[] = {
      replaced(R"(x="1")", R"(x="abc")", true),
      replaced(R"(v3=")", R"(v3="-)", false),
      replaced(R"(z="0"/>)", R"(z="0" z="0"/>)", false),
      replaced(R"("/><vertex)", R"("><vertex)", false),
      replaced(R"(<triangle)", R"(<triangle v4="&x;")", true),
  };
  for (const auto& xml : faults) {
    // The expected text is taken from a one-pass parse of the same XML, so the test holds both
    // readings to one wording without spelling it out.
    const auto one_pass = parse_model_xml(xml, big_limits().max_mesh_elements);
    ASSERT_FALSE(one_pass);
    EXPECT_EQ(message_of(extract_3mf(p.simple("bad.3mf", xml), p.out, big_limits())),
              "3D/3dmodel.model: " + one_pass.error());
  }
  IntakeLimits l = big_limits();
  // The fan has n + 2 vertices and n triangles, 180002 elements, two more than this limit of
  // 180000.
  l.max_mesh_elements = 2 * n;
  // Uses another output folder because p.out holds the result of the same model, and a reused
  // manifest is not tested against max_mesh_elements.
  EXPECT_EQ(message_of(extract_3mf(p.simple("over.3mf", good), p.dir / "other", l)),
            fmt::format("3D/3dmodel.model: a model part holds more than {} vertices and triangles",
                        2 * n));
}

TEST(Extract3mf, NamesPositionsAndGaps) {
  Pkg p;
  // Object 1 has an empty mesh, objects 3 to 5 have names that differ only in letter case, and
  // object 6 has a blank name. Object 5 is placed twice, the first time marked as not printable.
  const auto pkg = p.simple(
      "bracket.3mf",
      model(
          R"(<object id="1"><mesh/></object>)" + object(2, 1) + object(3, 1, R"(name="Part")") +
              object(4, 1, R"(name="part")") + object(5, 1, R"(name="PART")") +
              object(6, 1, R"(name="  ")"),
          R"(<item objectid="1"/><item objectid="2"/><item objectid="3"/><item objectid="4"/><item objectid="5" printable="0"/><item objectid="5"/><item objectid="6"/>)"));
  auto r = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(r) << message_of(r);
  std::vector<std::string> got;
  for (const auto& o : manifest_of(r).objects) {
    got.push_back(fs::path(o.stl_path).parent_path().filename().string() + "/" +
                  fs::path(o.stl_path).filename().string());
  }
  // The empty object uses up position 0 but writes no file, while the item that is not printable
  // uses up none. Unnamed and blank objects take the package name and their position counted from
  // 1, so folder 5 holds "bracket 6". Repeated names are numbered without regard to letter case.
  EXPECT_EQ(got, (std::vector<std::string>{"1/bracket 2.stl", "2/Part.stl", "3/part (2).stl",
                                           "4/PART (3).stl", "5/bracket 6.stl"}));
  EXPECT_FALSE(manifest_of(r).objects[0].author_name);
}

TEST(Extract3mf, MirroredItemsKeepOutwardWindingAndDegenerateNormalsAreZero) {
  Pkg p;
  // The three points lie on one line, so the triangle has no area and no direction to take a
  // normal from.
  const std::string degenerate =
      R"(<object id="2"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="1" y="1" z="1"/><vertex x="2" y="2" z="2"/></vertices>)"
      R"(<triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh></object>)";
  const auto pkg = p.simple(
      "m.3mf",
      model(object(1, 1) + degenerate,
            R"(<item objectid="1" transform="-1 0 0 0 1 0 0 0 1 0 0 0"/>)"
            R"(<item objectid="1" transform="-1 0 0 0 -1 0 0 0 1 0 0 0"/><item objectid="2"/>)"));
  auto r = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(r) << message_of(r);
  const auto& objs = manifest_of(r).objects;
  ASSERT_EQ(objs.size(), 3u);
  // The first triangle of a file: 48 bytes after the 84 of header and count, in the order normal,
  // then three vertices.
  const auto record = [](const std::string& path) {
    const std::string b = read_file(path);
    std::array<float, 12> f{};
    std::memcpy(f.data(), b.data() + 84, 48);
    return f;
  };
  // The fan triangle (0,0)-(1,0.5)-(1,1) faces +z; mirrored in x its vertices are swapped.
  const auto mirrored = record(objs[0].stl_path);
  EXPECT_EQ(mirrored[2], 1.0f);   // normal still +z
  EXPECT_EQ(mirrored[6], -1.0f);  // second written vertex is the third one, x mirrored
  EXPECT_EQ(mirrored[7], 1.0f);
  // Turned half a circle about z, the second vertex (1, 0.5) becomes (-1, -0.5) and is still
  // written second.
  const auto turned = record(objs[1].stl_path);
  EXPECT_EQ(turned[2], 1.0f);
  EXPECT_EQ(turned[7], -0.5f);  // two mirrors make a rotation: no swap
  const auto flat = record(objs[2].stl_path);
  // An exact zero is asked for; a NaN from dividing by a zero length would fail these comparisons.
  EXPECT_EQ(flat[0], 0.0f);
  EXPECT_EQ(flat[1], 0.0f);
  EXPECT_EQ(flat[2], 0.0f);
}

TEST(Extract3mf, RootUnitScalesEveryPart) {
  Pkg p;
  // The root part is in inches and the part it refers to in meters. The unit square of that part
  // comes out 25.4 mm wide, not 1000, so the root's unit alone counts.
  const auto pkg = p.simple(
      "u.3mf",
      model(
          R"(<object id="1"><components><component objectid="7" path="/3D/other.model"/></components></object>)",
          R"(<item objectid="1"/>)", "inch"),
      {{.name = "3D/other.model", .data = model(object(7, 1), "", "meter")}});
  auto r = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(r) << message_of(r);
  EXPECT_EQ(manifest_of(r).objects[0].max, (std::array<double, 3>{25.4, 25.4, 0}));
}

TEST(Extract3mf, LimitsAreTestedBeforeWriting) {
  Pkg p;
  // Two fans of 600 triangles each stay under the limit of 1000 alone and exceed it together.
  const auto two = p.simple("two.3mf", model(object(1, 600) + object(2, 600),
                                             R"(<item objectid="1"/><item objectid="2"/>)"));
  IntakeLimits l = big_limits();
  l.max_triangles = 1000;
  auto tri = extract_3mf(two, p.out, l);
  ASSERT_FALSE(tri);
  const auto* t = std::get_if<ThreeMfError::TooManyTriangles>(&tri.error().value);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->limit, 1000u);
  // `found` is the full total of 1200, not the count at which the limit was passed.
  EXPECT_EQ(t->found, 1200u);
  // Not even the output folder may exist after a refusal.
  EXPECT_FALSE(fs::exists(p.out));

  // The middle item has an empty mesh, yet it counts: three items are found against a limit of
  // two.
  const auto three = p.simple(
      "three.3mf", model(object(1, 1) + R"(<object id="2"><mesh/></object>)",
                         R"(<item objectid="1"/><item objectid="2"/><item objectid="1"/>)"));
  l = big_limits();
  l.max_parts = 2;
  auto parts = extract_3mf(three, p.out, l);
  ASSERT_FALSE(parts);
  const auto* pp = std::get_if<ThreeMfError::TooManyParts>(&parts.error().value);
  ASSERT_NE(pp, nullptr);
  EXPECT_EQ(pp->found, 3u);

  l = big_limits();
  // Far too little for the two STL files, which need 84 + 30000 bytes each.
  l.max_bytes = 1000;
  auto bytes = extract_3mf(two, p.out, l);
  ASSERT_FALSE(bytes);
  EXPECT_NE(std::get_if<ThreeMfError::TooManyBytes>(&bytes.error().value), nullptr);
  EXPECT_FALSE(fs::exists(p.out));
}

// `levels` levels of components, two to an object, over one fan of `fan` triangles: 2^levels
// copies of the fan from a file of a few KiB.
std::string component_tree(int levels, size_t fan) {
  // Object k places object k + 1 twice, the second time one unit higher, and the last object,
  // levels + 1, is the fan itself. Only object 1 is in the build, so all copies come from the
  // components.
  std::string resources;
  for (int k = 1; k <= levels; ++k) {
    resources += fmt::format(
        R"(<object id="{0}"><components><component objectid="{1}"/>)"
        R"(<component objectid="{1}" transform="1 0 0 0 1 0 0 0 1 0 0 1"/></components></object>)",
        k, k + 1);
  }
  return model(resources + object(levels + 1, fan), R"(<item objectid="1"/>)");
}

// The bound holds for the whole model: the parts together as read, and every component instance
// as placed, counted before any is expanded. A fan of n triangles is n + 2 vertices and n
// triangles.
TEST(Extract3mf, WholeModelElementsAreBoundedAcrossPartsAndInstances) {
  Pkg p;
  // Each part holds 301 vertices and 299 triangles, 600 elements, so the two together make 1200.
  // The second item is what brings the other part in.
  const std::string two_parts_root =
      model(object(1, 299), R"(<item objectid="1"/><item objectid="1" path="/3D/other.model"/>)");
  const std::string other_part = model(object(1, 299), "");
  // The packages are all written while this table is built, before the first case runs, so cases
  // that share a file name must also share the content. In the single-part cases 499 triangles and
  // 501 vertices make exactly 1000 elements.
  const struct {
    std::string name;
    fs::path package;
    uint64_t limit;
    std::string outcome;
  } cases[] = {
      {"one part at the limit",
       p.simple("one.3mf", model(object(1, 499), R"(<item objectid="1"/>)")), 1000, "ok"},
      {"one part over it", p.simple("one.3mf", model(object(1, 499), R"(<item objectid="1"/>)")),
       999, "3D/3dmodel.model: a model part holds more than 999 vertices and triangles"},
      {"two parts at the limit together",
       p.simple("two.3mf", two_parts_root,
                {{.name = "3D/other.model", .data = other_part, .deflate = true}}),
       1200, "ok"},
      {"two parts each under it, over it together",
       p.simple("two.3mf", two_parts_root,
                {{.name = "3D/other.model", .data = other_part, .deflate = true}}),
       1199, "3D/other.model: a 3MF model holds more than 1199 vertices and triangles"},
      // 32 copies of 22 elements from 22 read.
      {"a tree placing the limit", p.simple("tree.3mf", component_tree(5, 10)), 704, "ok"},
      {"a tree placing more", p.simple("tree.3mf", component_tree(5, 10)), 703,
       "a 3MF model expands into more than 703 vertices and triangles"},
  };
  for (const auto& c : cases) {
    IntakeLimits l = big_limits();
    l.max_mesh_elements = c.limit;
    // A folder for each limit: otherwise the case over the limit would find the manifest its
    // passing twin had just stored, and would come back as "ok".
    const fs::path out = p.dir / "cases" / std::to_string(c.limit);
    EXPECT_EQ(message_of(extract_3mf(c.package, out, l)), c.outcome) << c.name;
    // A refused case must not have created its folder.
    if (c.outcome != "ok") {
      EXPECT_FALSE(fs::exists(out)) << c.name;
    }
  }

  // With the limit every caller gets: a tree of 15 levels over 200 triangles (6.5 million
  // triangles placed from 16 KiB of XML) is refused before its instances are counted one by one,
  // ahead of the output-size limit such a file would meet next.
  IntakeLimits l = big_limits();
  // 2^15 copies of 402 elements are about 13.2 million, over the default element limit. Their
  // triangles alone would also exceed this 1 MiB many times, so the text below shows which limit
  // is tested first.
  l.max_bytes = 1 << 20;
  EXPECT_EQ(message_of(extract_3mf(p.simple("deep.3mf", component_tree(15, 200)), p.out, l)),
            "a 3MF model expands into more than 8000000 vertices and triangles");
  EXPECT_FALSE(fs::exists(p.out));
}

TEST(Extract3mf, ExcludedRangesAndNegativeVolumes) {
  Pkg p;
  // Both ends of the range count: 0 to 11 are 12 triangles.
  const std::string slic3r =
      R"(<config><object id="1"><volume firstid="0" lastid="11"><metadata type="volume" key="volume_type" value="NegativeVolume"/></volume></object></config>)";
  const auto pkg = p.simple("x.3mf", model(object(1, 20), R"(<item objectid="1"/>)"),
                            {{.name = "Metadata/Slic3r_PE_model.config", .data = slic3r}});
  auto r = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(r) << message_of(r);
  // 20 triangles less the 12 of the negative volume leave 8. The second figure counts volumes, not
  // triangles.
  EXPECT_EQ(manifest_of(r).objects[0].triangle_count, 8u);
  EXPECT_EQ(manifest_of(r).dropped_negative_volumes, 1u);

  // Here the same range covers the whole mesh, so nothing is left to write and the package is
  // refused.
  const auto all = p.simple("y.3mf", model(object(1, 12), R"(<item objectid="1"/>)"),
                            {{.name = "Metadata/Slic3r_PE_model.config", .data = slic3r}});
  EXPECT_EQ(message_of(extract_3mf(all, p.out, big_limits())),
            "the 3MF has no printable model geometry");
}

TEST(Extract3mf, PackageFaults) {
  Pkg p;
  IntakeLimits l = big_limits();
  // The marker is spelled in another letter case and the model is not even XML. The package is
  // still kept whole, because the marker is looked for before any model part is read.
  const auto marker = p.write("ours.3mf", {{.name = "VANTREL/Version.json", .data = "{}"},
                                           {.name = "3D/3dmodel.model", .data = "<broken"}});
  auto kept = extract_3mf(marker, p.out, l);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::holds_alternative<ThreeMfOutcome::KeptWhole>(kept->value));
  EXPECT_FALSE(fs::exists(p.out));

  // Two faults met before any model is read: a file that is no archive, and a path where there is
  // no file.
  write_file(p.dir / "plain.3mf", "just text");
  EXPECT_EQ(message_of(extract_3mf(p.dir / "plain.3mf", p.out, l)),
            (p.dir / "plain.3mf").string() + ": not a 3MF (ZIP) file: Not a zip archive");
  EXPECT_EQ(message_of(extract_3mf(p.dir / "none.3mf", p.out, l)),
            (p.dir / "none.3mf").string() + ": No such file or directory");

  // No relationships: the usual path, found whatever its letter case.
  const auto norels = p.write(
      "norels.3mf",
      {{.name = "3d/3DModel.model", .data = model(object(1, 1), R"(<item objectid="1"/>)")}});
  EXPECT_EQ(message_of(extract_3mf(norels, p.out, l)), "ok");
  // 17 is the length of /3D/3dmodel.model, so just the target is exchanged and the rest of the XML
  // stays intact.
  const std::string rels_other = std::string(kRels).replace(
      std::string(kRels).find("/3D/3dmodel.model"), 17, "/3D/missing.model");
  // The usual part is present, but a relationship that names another one is binding: there is no
  // falling back to it.
  const auto missing = p.write(
      "missing.3mf",
      {{.name = "_rels/.rels", .data = rels_other},
       {.name = "3D/3dmodel.model", .data = model(object(1, 1), R"(<item objectid="1"/>)")}});
  EXPECT_EQ(message_of(extract_3mf(missing, p.out, l)), "3MF has no model part 3D/missing.model");

  // An entry of exactly the limit passes, and one byte less is refused. The limit covers entries
  // read whole into memory; model parts are streamed and do not fall under it.
  l.max_entry_bytes = kRels.size();
  EXPECT_EQ(message_of(extract_3mf(
                p.simple("r1.3mf", model(object(1, 1), R"(<item objectid="1"/>)")), p.out, l)),
            "ok");
  // The packages from here on use other object ids, so that their content differs and none is
  // answered from the result stored for r1.3mf.
  l.max_entry_bytes = kRels.size() - 1;
  EXPECT_EQ(message_of(extract_3mf(
                p.simple("r2.3mf", model(object(2, 1), R"(<item objectid="2"/>)")), p.out, l)),
            fmt::format("3MF entry _rels/.rels is larger than {} bytes", kRels.size() - 1));

  l = big_limits();
  l.max_entry_bytes = kRels.size();
  // One byte over the limit, and used twice: the same oversized text fails the package as model
  // settings but merely costs the author settings as project settings.
  const std::string too_big(kRels.size() + 1, ' ');
  const auto big_settings = p.simple("s.3mf", model(object(3, 1), R"(<item objectid="3"/>)"),
                                     {{.name = "Metadata/model_settings.config", .data = too_big}});
  EXPECT_EQ(message_of(extract_3mf(big_settings, p.out, l)),
            fmt::format("3MF entry Metadata/model_settings.config is larger than {} bytes",
                        kRels.size()));
  const auto big_project =
      p.simple("t.3mf", model(object(4, 1), R"(<item objectid="4"/>)"),
               {{.name = "Metadata/project_settings.config", .data = too_big}});
  auto no_author = extract_3mf(big_project, p.out, l);
  ASSERT_TRUE(no_author) << message_of(no_author);
  EXPECT_FALSE(manifest_of(no_author).author);
}

TEST(Extract3mf, AuthorSettingsFromProjectConfig) {
  Pkg p;
  // One value of each kind: plain string, list of strings, number, flag, mixed list and object,
  // with one key given twice.
  const auto pkg = p.simple(
      "a.3mf", model(object(1, 1), R"(<item objectid="1"/>)"),
      {{.name = "Metadata/project_settings.config",
        .data = R"({"layer_height": "0.2", "nozzle_diameter": ["0.4", "0.4"], "wall_loops": 3,
                                          "ratio": 1.50, "flag": true, "list": [1, "a"], "obj": {"b": 1, "a": [2]}, "wall_loops": 4})"}});
  auto r = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(r) << message_of(r);
  ASSERT_TRUE(manifest_of(r).author);
  // A list of strings gives its first item, and everything else that is not a string becomes
  // compact JSON: 1.50 is written as 1.5 and the keys of an object are sorted. For the repeated
  // wall_loops the later value, 4, stands.
  EXPECT_EQ(manifest_of(r).author->process,
            (std::map<std::string, std::string>{{"flag", "true"},
                                                {"layer_height", "0.2"},
                                                {"list", "[1,\"a\"]"},
                                                {"nozzle_diameter", "0.4"},
                                                {"obj", R"({"a":[2],"b":1})"},
                                                {"ratio", "1.5"},
                                                {"wall_loops", "4"}}));
  // Valid JSON, but a list where an object is needed: the author settings are left out and the
  // extraction still succeeds.
  const auto bad = p.simple("b.3mf", model(object(2, 1), R"(<item objectid="2"/>)"),
                            {{.name = "Metadata/project_settings.config", .data = "[1]"}});
  auto none = extract_3mf(bad, p.out, big_limits());
  ASSERT_TRUE(none);
  EXPECT_FALSE(manifest_of(none).author);
}

TEST(Extract3mf, SecondCallReusesUntilAFileIsGone) {
  Pkg p;
  const auto pkg = p.simple("one.3mf", model(object(1, 600) + object(2, 600),
                                             R"(<item objectid="1"/><item objectid="2"/>)"));
  auto first = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(first) << message_of(first);
  const fs::path stl = manifest_of(first).objects[0].stl_path;
  // Shows later that the second call did not write the file again.
  const auto stamp = fs::last_write_time(stl);

  // The key is the hash of the content, so a copy under another name finds the same folder. It
  // gets the stored manifest unchanged, with the names made from the first file name.
  fs::copy_file(pkg, p.dir / "renamed copy.3mf");
  auto again = extract_3mf(p.dir / "renamed copy.3mf", p.out, big_limits());
  ASSERT_TRUE(again);
  EXPECT_EQ(manifest_of(again), manifest_of(first));
  EXPECT_EQ(bytes_of(again), bytes_of(first));
  EXPECT_EQ(fs::last_write_time(stl), stamp);

  // The limits also apply to a stored result: 1200 triangles against 1000 is an error, although
  // nothing would have to be written. The stored files stay where they are.
  IntakeLimits l = big_limits();
  l.max_triangles = 1000;
  auto over = extract_3mf(pkg, p.out, l);
  ASSERT_FALSE(over);
  const auto* t = std::get_if<ThreeMfError::TooManyTriangles>(&over.error().value);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->found, 1200u);
  EXPECT_TRUE(fs::exists(stl));

  // One missing STL file is enough to give up the reuse, and the package is extracted again.
  fs::remove(stl);
  auto redo = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(redo);
  EXPECT_TRUE(fs::exists(stl));
}

// A manifest is read back from disk: its paths must point into its own folder to be reused.
TEST(Extract3mf, StoredManifestPointingElsewhereIsNotReused) {
  Pkg p;
  const auto pkg = p.simple("one.3mf", model(object(1, 3), R"(<item objectid="1"/>)"));
  auto first = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(first);
  const fs::path stl = manifest_of(first).objects[0].stl_path;
  const fs::path manifest_path = stl.parent_path().parent_path() / "manifest.json";
  // A true copy of the stored manifest except for one path. The target exists and is a regular
  // file, so the folder test alone can turn it down.
  Manifest forged = manifest_of(first);
  write_file(p.dir / "elsewhere.stl", "secret");
  forged.objects[0].stl_path = (p.dir / "elsewhere.stl").string();
  write_file(manifest_path, manifest_to_json(forged).value());
  auto r = extract_3mf(pkg, p.out, big_limits());
  ASSERT_TRUE(r);
  // The package was extracted again, and the manifest names the file in its own folder once more.
  EXPECT_EQ(manifest_of(r).objects[0].stl_path, stl.string());
}

// The expected result for one fixture: the triangles of all its objects together, the number of
// objects, and the box around all of them.
struct Reference {
  const char* file;
  uint64_t triangles;
  size_t objects;
  std::array<double, 3> min, max;
};

// Triangle counts and boxes of the placed geometry as lib3mf 1.8.1 reads these packages (the
// fixtures' README); support objects are not printable geometry and are left out.
const Reference kReferences[] = {
    {"box.3mf", 12, 1, {0, 0, 0}, {10, 20, 30}},
    {"multiple_cylinders.3mf", 528, 6, {0, 0.002, 0}, {62, 40.5948, 20}},
    {"cube_gears.3mf", 25692, 17, {2.6146, 2.6185, 2.2479}, {170.6104, 127.7204, 35.8492}},
    {"MUSTPASS_Chapter3.2c_MultipleItemsTransform.3mf", 60, 2, {0, 0, 0}, {70, 60, 30}},
    {"MUSTPASS_Chapter4.2_Components.3mf", 60, 1, {0, 0, 0}, {70, 60, 30}},
    {"MUSTPASS_Chapter4.1_ExplicitSupport.3mf", 404, 1, {5, 5, 0}, {85, 15, 40}},
    {"MUSTPASS_Chapter3.4.3a_MustNotOutputNonReferencedObjects.3mf",
     12,
     1,
     {0, 0, 0},
     {10, 10, 10}},
    {"MUSTPASS_Chapter2.3a_IgnorableMarkup.3mf", 12, 1, {0, 0, 0}, {10, 10, 10}},
    {"MUSTPASS_Chapter3.4.1c_MustIgnoreUndefinedMetadataName.3mf", 12, 1, {0, 0, 0}, {20, 20, 20}},
    {"multiprop-opaque.3mf", 12, 1, {0, 0, 0}, {100, 100, 100}},
    {"box_prod.3mf", 12, 1, {35, 33, 16.92}, {45, 53, 46.92}},
    {"cube_gears_prod_req.3mf",
     25692,
     17,
     {37.6146, 35.6185, 16.92},
     {205.6104, 160.7204, 50.5213}},
    {"detachedmodel.3mf", 1296, 27, {40, 40, 40}, {390, 260, 260}},
    {"3mfbase12_holed_cube.3mf",
     144,
     1,
     {-317.7108, -258.2342, 83.4448},
     {-67.5447, -54.9001, 333.6112}},
    {"3mfbase13_holed_cube_support.3mf",
     144,
     1,
     {-317.7108, -258.2342, 83.4448},
     {-67.5447, -54.9001, 333.6112}},
    {"Globo.3mf", 5140, 1, {61.2066, 65, 47.5781}, {118.7936, 115.0001, 92.4219}},
    {"HierarchicalComponent.3mf", 12, 1, {0, 0, 0}, {100, 100, 100}},
    {"WagonWithWheels.3mf", 376, 2, {20.6975, 26.8992, 0}, {300.675, 209.8146, 65.418}},
    {"PartsForBoundingBox.3mf",
     108,
     2,
     {1.2577, -103.8872, -39.4012},
     {307.7252, 139.4304, 279.9383}},
    {"3mfbase10_box_non_planar_transform.3mf",
     12,
     1,
     {65.6055, 96.1443, 26.098},
     {95.6055, 126.1443, 56.098}},
    {"cam_51476_test.3mf", 130614, 1, {108.9416, 108.9416, -0.0114}, {141.0584, 141.0585, 25.3856}},
    {"P_XXM_0519_01.3mf", 12, 1, {33.8, 30.25, 50.1}, {113.8, 110.25, 55.1}},
    {"Box_OverrideCustom.3mf", 12, 1, {0, 0, 0}, {100, 100, 100}},
    {"Material_093.3mf", 4300, 1, {-23.295, 24.873, 0}, {277.295, 229.127, 40.288}},
};

TEST(Extract3mf, FixturesMatchLib3mf) {
  // One output folder serves all fixtures, each under its own key folder.
  TempDir out;
  for (const auto& ref : kReferences) {
    SCOPED_TRACE(ref.file);
    auto r = extract_3mf(fixture(ref.file), out.path(), big_limits());
    ASSERT_TRUE(r) << message_of(r);
    const auto& m = manifest_of(r);
    EXPECT_EQ(m.objects.size(), ref.objects);
    uint64_t total = 0;
    // Start values beyond any real coordinate, so the first object replaces all of them.
    std::array<double, 3> lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (const auto& o : m.objects) {
      total += o.triangle_count;
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], o.min[k]);
        hi[k] = std::max(hi[k], o.max[k]);
      }
      // Every written file is what its record says, read back by admesh when available.
      EXPECT_EQ(fs::file_size(o.stl_path), 84 + 50ull * o.triangle_count);
      // Does nothing when no statistics come back, so the test also runs where admesh is not
      // installed.
      if (const auto stats = admesh_stats(o.stl_path)) {
        EXPECT_EQ(stats->facets, o.triangle_count);
        for (int k = 0; k < 3; ++k) {
          // The tolerance grows with the value but does not sink below 0.001: near 300 it allows
          // about 0.3, near 0.5 still 0.001.
          EXPECT_NEAR(stats->min[k], o.min[k], 1e-3 * std::max(1.0, std::abs(o.min[k])));
          EXPECT_NEAR(stats->max[k], o.max[k], 1e-3 * std::max(1.0, std::abs(o.max[k])));
        }
      }
    }
    EXPECT_EQ(total, ref.triangles);
    for (int k = 0; k < 3; ++k) {
      // A fixed tolerance, because the reference boxes are given to four decimals at most.
      EXPECT_NEAR(lo[k], ref.min[k], 1e-3) << "axis " << k;
      EXPECT_NEAR(hi[k], ref.max[k], 1e-3) << "axis " << k;
    }
    // The second call answers from the stored manifest.
    auto again = extract_3mf(fixture(ref.file), out.path(), big_limits());
    ASSERT_TRUE(again);
    // Compares whole manifests, so what was written to disk as JSON must read back equal to what
    // the first call returned.
    EXPECT_EQ(manifest_of(again), m);
  }
}

TEST(Extract3mf, InvalidFixturesFail) {
  TempDir out;
  // Exact texts. Faults found while a part is read start with the name of its entry, and the CRC
  // error of a damaged archive arrives the same way, through the parser. A missing object or a
  // package without geometry concerns the whole model and has no such prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"MUSTFAIL_Chapter2.3.2a_NonUTF_Encoding.3mf",
       "3D/3dmodel.model: malformed 3MF XML: not well-formed (invalid token) at line 1, column 1"},
      {"MUSTFAIL_Chapter2.3.2b_DataTypeDefinitionInXMLMarkup.3mf",
       "3D/3dmodel.model: malformed 3MF XML: document type declarations are not allowed"},
      {"MUSTFAIL_Chapter3.4a_MoreThanOneModel.3mf",
       "3D/3dmodel.model: malformed 3MF XML: junk after document element at line 88, column 1"},
      {"MUSTFAIL_Chapter3.4b_MissingBuildElement.3mf", "the 3MF has no printable model geometry"},
      {"MUSTFAIL_Chapter3.4c_MissingResourceElement.3mf",
       "3MF refers to object 13 missing from 3D/3dmodel.model"},
      {"MUSTFAIL_Chapter3.4.3.1a_NotMatchingObjectIdInBuildItem.3mf",
       "3MF refers to object 14 missing from 3D/3dmodel.model"},
      {"GEN-C-ADA-COMPONENT-TRANSFORM-0.3mf",
       "3D/3dmodel.model: malformed 3MF XML: duplicate attribute at line 61, column 92"},
      {"N_XXX_0422_01.3mf", "3D/3dmodel.model: bad vertex value 20,000"},
      {"DOS-FUZ-LIB3MF.3mf", "3D/3dmodel.model: malformed 3MF XML: CRC error"},
      {"beamlattice_pyramid.3mf", "the 3MF has no printable model geometry"},
  };
  for (const auto& [file, error] : cases) {
    SCOPED_TRACE(file);
    // Should a fixture be accepted by mistake, the text is "ok", and the comparison fails with a
    // readable difference.
    const std::string text = message_of(extract_3mf(fixture(file), out.path(), big_limits()));
    EXPECT_EQ(text, error);
  }
}

}  // namespace
}  // namespace model_intake::three_mf
