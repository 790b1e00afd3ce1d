/*
 * Checks read_stl against STL contents built in memory and written to a temporary directory, and
 * against sample files that admesh reads too. Small builders make binary records and ASCII facets;
 * read_error boils a read down to "ok" or the error text, so that a test can pair an input with
 * its exact message. The large binary test patches one file in place and restores it after each
 * case.
 */
#include "model_intake/stl_read.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "intake_testing.hpp"
#include "model_intake/mesh.hpp"

namespace model_intake::stl_read {
namespace {

using testing::TempDir;
using testing::write_file;

// Lays out 80 header bytes, a 4-byte count and 50 bytes per triangle: 12 for the normal, 36 for
// nine floats and 2 more. The header text is copied over the zeros, so it must not exceed 80
// bytes. `count` replaces the true number when given.
std::string binary_stl(const std::vector<std::array<float, 9>>& tris, std::string header = "",
                       std::optional<uint32_t> count = std::nullopt) {
  std::string out(80, '\0');
  std::copy(header.begin(), header.end(), out.begin());
  const uint32_t n = count.value_or(static_cast<uint32_t>(tris.size()));
  out.append(reinterpret_cast<const char*>(&n), 4);
  for (const auto& t : tris) {
    out.append(12, '\0');
    out.append(reinterpret_cast<const char*>(t.data()), 36);
    out.append(2, '\0');
  }
  return out;
}

const std::array<float, 9> kTri{0, 0, 0, 1, 0, 0, 0, 1, 0};

// The temporary directory lives only for the call, which is enough since the reader returns its
// triangles by value.
std::string read_error(const std::string& content, uint64_t cap = 1000) {
  TempDir d;
  write_file(d / "m.stl", content);
  auto r = read_stl(d / "m.stl", cap);
  return r ? "ok" : r.error().to_string();
}

IntakeResult<std::vector<Triangle>> read_text(const std::string& content, uint64_t cap = 1000) {
  TempDir d;
  write_file(d / "m.stl", content);
  return read_stl(d / "m.stl", cap);
}

// Seven lines and a final line feed, to be put between `solid` and `endsolid`. The normal is
// fixed, whatever the vertices are: the reader does not look at it.
std::string facet(const char* a = "0 0 0", const char* b = "1 0 0", const char* c = "0 1 0") {
  return fmt::format(
      "facet normal 0 0 1\nouter loop\nvertex {}\nvertex {}\nvertex {}\nendloop\nendfacet\n", a, b,
      c);
}

// Two triangles make 84 + 2 * 50 = 184 bytes, which matches the count, so the leading "solid" has
// no say.
TEST(ReadStl, BinaryToldBySizeNotHeader) {
  auto r = read_text(binary_stl({kTri, kTri}, "solid looks like ascii"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].v[1], (std::array<float, 3>{1, 0, 0}));

  // One byte more: read as ASCII, and a header of plain text is not a solid.
  EXPECT_EQ(read_error(binary_stl({kTri, kTri}, "plain header") + "x"),
            "parse: line 1: expected `solid`");
}

// The cap is inclusive: three triangles pass with a cap of 3 and fail with 2.
TEST(ReadStl, BinaryTriangleCap) {
  const auto three = binary_stl({kTri, kTri, kTri});
  EXPECT_EQ(read_error(three, 2), "triangles exceeds limit 2");
  auto ok = read_text(three, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
  // The cap is checked before the list is reserved: a count near 2^32 with a fitting size is
  // impossible, but a lying count with a small cap never allocates.
  EXPECT_EQ(read_error(binary_stl({}, "", 0)), "ok");
}

TEST(ReadStl, BinaryNonFiniteCoordinate) {
  auto bad = kTri;
  // Element 4 is the y of the second vertex. The index in the message counts triangles from zero,
  // so the fourth one is 3.
  bad[4] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(read_error(binary_stl({kTri, kTri, kTri, bad})),
            "parse: triangle 3 has a coordinate that is not a finite number");
  bad[4] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(read_error(binary_stl({bad})),
            "parse: triangle 0 has a coordinate that is not a finite number");
}

// A file large enough to be read in several ranges side by side and many blocks each: every
// triangle lands in its place, and of several bad coordinates the first in the file is reported,
// wherever block and range edges fall.
TEST(ReadStl, LargeBinaryKeepsOrderAndReportsTheFirstBadCoordinate) {
  // Enough for two ranges of 300000 where the machine reports at least two hardware threads:
  // 600000 / 262144 gives 2. With one thread the same checks run over a single range.
  constexpr uint32_t kCount = 600000;
  std::string file(84, '\0');
  std::memcpy(file.data() + 80, &kCount, 4);
  file.resize(84 + 50ull * kCount);
  // Byte offset of a coordinate: header, whole records, the normal, then four bytes per float.
  // Triangle 1, coordinate 2 is at 84 + 50 + 12 + 8 = 154.
  const auto coord_at = [](uint32_t tri, int c) { return 84 + 50ull * tri + 12 + 4 * c; };
  for (uint32_t t = 0; t < kCount; ++t) {
    for (int c = 0; c < 9; ++c) {
      // Each coordinate in the file gets its own value, so a block copied to the wrong place
      // shows. The largest is 599999 * 9 + 8 = 5399999.
      const float v = static_cast<float>(t) * 9 + static_cast<float>(c);  // exact below 2^24
      std::memcpy(file.data() + coord_at(t, c), &v, 4);
    }
  }
  TempDir d;
  const auto path = d / "large.stl";
  write_file(path, file);
  const auto patch = [&](uint64_t offset, uint32_t bits) {
    // Opened for both reading and writing because writing alone would truncate the file. The
    // stream closes at the end of the call, so the bytes are in the file before the next read.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(&bits), 4);
  };

  auto all = read_stl(path, kCount);
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), kCount);
  // Counted in one number, as a check per coordinate would mean 5.4 million assertions.
  uint32_t misplaced = 0;
  for (uint32_t t = 0; t < kCount; ++t) {
    for (int c = 0; c < 9; ++c) misplaced += (*all)[t].v[c / 3][c % 3] != t * 9.0f + c;
  }
  EXPECT_EQ(misplaced, 0u);
  all = {};

  // Both signs, and a NaN with payload bits: only the exponent may decide, whatever the other bits
  // hold.
  constexpr uint32_t kInf = 0x7f800000, kNegInf = 0xff800000, kNan = 0x7fc00000,
                     kNegNanPayload = 0xff800001;
  // The first triangle of the second range when there are two.
  constexpr uint32_t kHalf = kCount / 2;
  struct Case {
    std::vector<std::tuple<uint32_t, int, uint32_t>> bad;  // triangle, coordinate, bits
    std::string error;                                     // "ok" when every value is finite
  };
  const auto at = [](uint32_t t) {
    return fmt::format("parse: triangle {} has a coordinate that is not a finite number", t);
  };
  // Triangles 4095 and 4096 sit on either side of the first block edge, kHalf - 1 and kHalf on
  // either side of the range edge. Where several are bad, the lowest index must be reported even
  // if the later range finds its own first.
  const Case cases[] = {
      {{{0, 0, kInf}}, at(0)},
      {{{4095, 8, kNegInf}}, at(4095)},
      {{{4096, 4, kNan}}, at(4096)},
      {{{kHalf - 1, 3, kNegNanPayload}}, at(kHalf - 1)},
      {{{kHalf, 0, kNan}}, at(kHalf)},
      {{{kCount - 1, 8, kInf}}, at(kCount - 1)},
      {{{kCount - 1, 0, kNan}, {kHalf, 2, kInf}, {kHalf - 1, 5, kInf}}, at(kHalf - 1)},
      {{{kCount - 2, 1, kNan}, {11, 6, kNegInf}}, at(11)},
      // Largest exponent short of all ones, zero exponent, negative zero: all finite.
      {{{0, 0, 0x7f7fffff},
        {kHalf, 1, 0xff7fffff},
        {kCount - 1, 2, 0x00000001},
        {kCount - 1, 3, 0x80000000}},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    for (const auto& [t, k, bits] : c.bad) patch(coord_at(t, k), bits);
    auto r = read_stl(path, kCount);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.error);
    // Puts back the bytes from the untouched copy in memory, so that no case sees the damage of
    // the one before.
    for (const auto& [t, k, bits] : c.bad) {
      uint32_t original;
      std::memcpy(&original, file.data() + coord_at(t, k), 4);
      patch(coord_at(t, k), original);
    }
  }
}

// The numbers cover a plus sign, a bare trailing or leading point and both exponent letters:
// ".5e1" is 5 and "1E2" is 100. The carriage return counts as white space, so CRLF lines parse.
TEST(ReadStl, AsciiAcceptsKeywordsInAnyCaseAndSeveralSolids) {
  auto r = read_text(
      "SOLID cube\n  Facet Normal 0 0 1\n  OUTER LOOP\n  VERTEX 1 2 3\n vertex +4 5. .5e1\n"
      "\tvertex -1e-3 0 1E2\r\n endloop\n ENDFACET\nendsolid cube\n\n"
      "solid two\n" +
      facet() + "endsolid\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].v[0], (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ((*r)[0].v[1], (std::array<float, 3>{4, 5, 5}));
  EXPECT_EQ((*r)[0].v[2], (std::array<float, 3>{-0.001f, 0, 100}));
  // A solid without facets is valid and gives an empty list; at 15 bytes the file is also too
  // short to be tried as binary.
  EXPECT_EQ(read_error("solid\nendsolid\n"), "ok");
  EXPECT_EQ(read_error("solid x\n" + facet() + "endsolid x"), "ok");  // small file, no final LF
}

TEST(ReadStl, AsciiErrors) {
  const std::string head = "solid s\nfacet normal 0 0 1\nouter loop\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse: not an STL file: empty"},
      {"\n\n  \n", "parse: not an STL file: empty"},
      {"solid s\n", "parse: ASCII STL ends before `endsolid`; the file is cut short"},
      {head, "parse: ASCII STL ends before `endsolid`; the file is cut short"},
      {"facet\n", "parse: line 1: expected `solid`"},
      {"solid s\nendsolid\nfoo\n", "parse: line 3: expected `solid`"},
      {"solid s\nvertex 1 2 3\n", "parse: line 2: expected `facet` or `endsolid`"},
      {head + "facet\n", "parse: line 4: unexpected line inside a facet"},
      {head + "endsolid\n", "parse: line 4: unexpected line inside a facet"},
      {head + "vertex 1 2\n", "parse: line 4: vertex has fewer than 3 coordinates"},
      {head + "vertex 1 2 3 4\n", "parse: line 4: vertex has more than 3 coordinates"},
      {head + "vertex 1 2 nan\n", "parse: line 4: `nan` is not a finite number"},
      {head + "vertex 1 2 1e99\n", "parse: line 4: `1e99` is not a finite number"},
      {head + "vertex 1 2 inf\n", "parse: line 4: `inf` is not a finite number"},
      {head + "vertex 1\v2 3\n", "parse: line 4: `1\v2` is not a finite number"},
      {head + "vertex 1 2 3\nvertex 1 2 3\nendloop\nendfacet\n",
       "parse: line 7: facet has 2 vertices, expected 3"},
      {head + "vertex 1 2 3\nvertex 1 2 3\nvertex 1 2 3\nvertex 1 2 3\n",
       "parse: line 7: facet has more than 3 vertices"},
      {"\n\nsolid s\n\nbogus\n", "parse: line 5: expected `facet` or `endsolid`"},
  };
  for (const auto& [content, error] : cases) {
    SCOPED_TRACE(content);
    EXPECT_EQ(read_error(content), error);
  }
}

// The cap is tested at `endfacet`, before the triangle is added, so with a cap of 2 the third
// facet fails.
TEST(ReadStl, AsciiTriangleCapStopsAtTheFacetOverIt) {
  const std::string three = "solid s\n" + facet() + facet() + facet() + "endsolid s\n";
  EXPECT_EQ(read_error(three, 2), "triangles exceeds limit 2");
  EXPECT_EQ(read_error(three, 3), "ok");
}

TEST(ReadStl, AsciiLineLengthBound) {
  const std::string filler(65536 - 8, 'a');  // "solid x " + filler = 65536 bytes
  // Exactly at the bound: the line feed is not counted, so 65536 bytes before it still pass.
  EXPECT_EQ(read_error("solid x " + filler + "\nendsolid\n"), "ok");
  EXPECT_EQ(read_error("solid x " + filler + "a\nendsolid\n"),
            "parse: line 1: line is too long for an ASCII STL");
  // The length error comes while the line is still being gathered. Were the line split into tokens
  // first, the message would be about a missing `facet`.
  EXPECT_EQ(read_error("solid x\n" + std::string(200000, 'b')),
            "parse: line 2: line is too long for an ASCII STL");
}

// The failed open is not reported by itself: its error code travels with the negative descriptor
// and comes back as an io error.
TEST(ReadStl, MissingFileIsIoWithoutPath) {
  auto r = read_stl("/nonexistent/model.stl", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: No such file or directory");
}

// admesh reads the same files independently: counts and bounds must agree.
TEST(ReadStl, AgreesWithAdmesh) {
  for (const char* name : {"sphere_ascii.stl", "sphere_binary.stl"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path p = std::filesystem::path(MODEL_INTAKE_TESTDATA) / name;
    auto tris = read_stl(p, 10000000);
    ASSERT_TRUE(tris) << tris.error().to_string();
    const auto stats = testing::admesh_stats(p);
    if (!stats) GTEST_SKIP() << "admesh is not installed";
    EXPECT_EQ(tris->size(), stats->facets);
    const auto b = mesh_bounds(*tris);
    ASSERT_TRUE(b);
    for (int k = 0; k < 3; ++k) {
      // A small tolerance, since these bounds come from another program's output.
      EXPECT_NEAR(b->min[k], stats->min[k], 1e-5);
      EXPECT_NEAR(b->max[k], stats->max[k], 1e-5);
    }
  }
  const auto a = read_stl(std::filesystem::path(MODEL_INTAKE_TESTDATA) / "sphere_ascii.stl", 100);
  const auto b = read_stl(std::filesystem::path(MODEL_INTAKE_TESTDATA) / "sphere_binary.stl", 100);
  ASSERT_TRUE(a && b);
  // Exact equality: the decimal texts must round to the very floats stored in the binary file,
  // with the facets in the same order. The cap of 100 above also bounds the size of both samples.
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace model_intake::stl_read
