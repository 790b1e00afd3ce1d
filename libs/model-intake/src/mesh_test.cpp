#include "model_intake/mesh.hpp"

#include <gtest/gtest.h>

namespace model_intake {
namespace {

using V = std::array<float, 3>;

void quad(std::vector<Triangle>& out, V a, V b, V c, V d) {  // a b c d counter-clockwise
  out.push_back({{a, b, c}});
  out.push_back({{a, c, d}});
}

// Axis-aligned box with outward faces.
std::vector<Triangle> box(V lo, V hi) {
  std::vector<Triangle> t;
  const float x0 = lo[0], y0 = lo[1], z0 = lo[2], x1 = hi[0], y1 = hi[1], z1 = hi[2];
  quad(t, {x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0});  // bottom, facing -z
  quad(t, {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1});  // top
  quad(t, {x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1});  // -y
  quad(t, {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0});  // +y
  quad(t, {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {x0, y1, z0});  // -x
  quad(t, {x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1});  // +x
  return t;
}

TEST(MeshBounds, EmptyAndSingle) {
  EXPECT_FALSE(mesh_bounds({}));
  const std::vector<Triangle> one{{{V{1, 5, -2}, V{3, -1, 0}, V{2, 2, 7}}}};
  const auto b = mesh_bounds(one);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->min, (std::array<float, 3>{1, -1, -2}));
  EXPECT_EQ(b->max, (std::array<float, 3>{3, 5, 7}));
}

TEST(SuggestOrientation, EmptyAndCubeProposeNothing) {
  const auto e = suggest_orientation({}, 45, 0.3);
  EXPECT_EQ(e.rotation, (std::array<double, 3>{0, 0, 0}));
  EXPECT_FALSE(e.improves);
  const auto c = suggest_orientation(box({0, 0, 0}, {10, 10, 10}), 45, 0.3);
  EXPECT_EQ(c.current_overhang, 0);
  EXPECT_EQ(c.overhang, 0);
  EXPECT_EQ(c.rotation, (std::array<double, 3>{0, 0, 0}));
  EXPECT_FALSE(c.improves);
}

TEST(SuggestOrientation, TableUpsideDownIsTurnedOver) {
  // A table: a slab on four thin legs. Its underside overhangs as it stands; upside down only
  // the small leg ends (meeting the slab) face down.
  std::vector<Triangle> t = box({0, 0, 10}, {40, 40, 12});  // slab high up
  for (float x : {0.f, 38.f}) {
    for (float y : {0.f, 38.f}) {
      auto leg = box({x, y, 0}, {x + 2, y + 2, 10});
      t.insert(t.end(), leg.begin(), leg.end());
    }
  }
  const auto s = suggest_orientation(t, 45, 0.3);
  EXPECT_GT(s.current_overhang, 0.2);
  EXPECT_EQ(s.rotation, (std::array<double, 3>{180, 0, 0}));
  EXPECT_LT(s.overhang, 0.01);
  EXPECT_TRUE(s.improves);
}

TEST(OverhangFraction, DegenerateTrianglesCountForNothing) {
  std::vector<Triangle> t{{{V{0, 0, 5}, V{1, 1, 5}, V{2, 2, 5}}},
                          {{V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 1}}}};
  EXPECT_EQ(overhang_fraction(t, rotation_matrix(0, 0, 0), 45, 0.3), 0);
  // One downward triangle above the bed band is all overhang.
  t.push_back({{V{0, 0, 5}, V{0, 1, 5}, V{1, 0, 5}}});
  t.push_back({{V{0, 0, 0}, V{1, 0, 0}, V{0, 1, 0}}});  // upward, sets the bed
  EXPECT_DOUBLE_EQ(overhang_fraction(t, rotation_matrix(0, 0, 0), 45, 0.3), 0.5);
}

TEST(RotationMatrix, CandidatesPointTheNamedDirectionUp) {
  const auto up = [](const Matrix3& r, std::array<double, 3> v) {
    return r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2];
  };
  EXPECT_NEAR(up(rotation_matrix(180, 0, 0), {0, 0, -1}), 1, 1e-12);
  EXPECT_NEAR(up(rotation_matrix(90, 0, 0), {0, 1, 0}), 1, 1e-12);
  EXPECT_NEAR(up(rotation_matrix(-90, 0, 0), {0, -1, 0}), 1, 1e-12);
  EXPECT_NEAR(up(rotation_matrix(0, 90, 0), {-1, 0, 0}), 1, 1e-12);
  EXPECT_NEAR(up(rotation_matrix(0, -90, 0), {1, 0, 0}), 1, 1e-12);
}

}  // namespace
}  // namespace model_intake
