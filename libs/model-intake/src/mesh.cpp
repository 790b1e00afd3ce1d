/*
 * Measures triangle meshes and picks the turn that leaves the least area hanging over air.
 * suggest_orientation tries six fixed rotations: each becomes a matrix, overhang_fraction turns
 * the mesh by it and gives the share of its area that overhangs, and the lowest share wins.
 * Nothing is stored between calls, and the input triangles are only read.
 */
#include "model_intake/mesh.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace model_intake {
namespace {

// Degrees about x, y and z. The unrotated entry must stay first: suggest_orientation takes share 0
// as the current state and lets earlier entries win ties.
constexpr std::array<std::array<double, 3>, 6> kCandidates{
    {{0, 0, 0}, {180, 0, 0}, {90, 0, 0}, {-90, 0, 0}, {0, 90, 0}, {0, -90, 0}}};

std::array<double, 3> apply(const Matrix3& r, const std::array<float, 3>& v) {
  const double x = v[0], y = v[1], z = v[2];
  return {r[0][0] * x + r[0][1] * y + r[0][2] * z, r[1][0] * x + r[1][1] * y + r[1][2] * z,
          r[2][0] * x + r[2][1] * y + r[2][2] * z};
}

}  // namespace

// NaN coordinates are skipped per axis. If the first vertex holds a NaN, the first number found on
// that axis replaces it; an axis with nothing but NaN stays NaN.
std::optional<MeshBounds> mesh_bounds(std::span<const Triangle> triangles) {
  if (triangles.empty()) return std::nullopt;
  MeshBounds b{triangles[0].v[0], triangles[0].v[0]};
  for (const auto& t : triangles) {
    for (const auto& v : t.v) {
      for (int k = 0; k < 3; ++k) {
        if (std::isnan(v[k])) continue;
        if (std::isnan(b.min[k]) || v[k] < b.min[k]) b.min[k] = v[k];
        if (std::isnan(b.max[k]) || v[k] > b.max[k]) b.max[k] = v[k];
      }
    }
  }
  return b;
}

// The product Rx * Ry * Rz, so a column vector turns about z first, then y, then x. For (90, 0, 0)
// the last row is about {0, 1, 0}: the old +y points up.
Matrix3 rotation_matrix(double ax, double ay, double az) {
  const double k = std::numbers::pi / 180.0;
  const double ca = std::cos(ax * k), sa = std::sin(ax * k);
  const double cb = std::cos(ay * k), sb = std::sin(ay * k);
  const double cc = std::cos(az * k), sc = std::sin(az * k);
  return {{{cb * cc, -cb * sc, sb},
           {ca * sc + sa * sb * cc, ca * cc - sa * sb * sc, -sa * cb},
           {sa * sc - ca * sb * cc, sa * cc + ca * sb * sc, ca * cb}}};
}

double overhang_fraction(std::span<const Triangle> triangles, const Matrix3& rotation,
                         double overhang_angle_deg, double bed_band) {
  const double t = std::cos(overhang_angle_deg * std::numbers::pi / 180.0);
  double z_min = std::numeric_limits<double>::infinity();
  for (const auto& tri : triangles) {
    for (const auto& v : tri.v) {
      const double z = apply(rotation, v)[2];
      if (!std::isnan(z) && z < z_min) z_min = z;
    }
  }
  // A face with no corner above this height rests on the bed: it adds to the total area but never
  // to the overhang.
  const double h = z_min + bed_band + 0.0001;
  double total = 0, overhang = 0;
  for (const auto& tri : triangles) {
    const auto p0 = apply(rotation, tri.v[0]);
    const auto p1 = apply(rotation, tri.v[1]);
    const auto p2 = apply(rotation, tri.v[2]);
    const std::array<double, 3> a{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const std::array<double, 3> b{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const std::array<double, 3> n{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                  a[0] * b[1] - a[1] * b[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Written as a negation so that a NaN length is skipped along with slivers of no area.
    if (!(len > 1e-9)) continue;
    const double area = len * 0.5;
    total += area;
    const bool above = p0[2] > h || p1[2] > h || p2[2] > h;
    // At 45 degrees t is about 0.707, so a unit normal with z = -1 counts and a wall with z = 0
    // does not. The 1e-9 keeps a face exactly at the angle out despite rounding.
    if (above && n[2] / len < -t - 1e-9) overhang += area;
  }
  return total > 0 ? overhang / total : 0.0;
}

OrientationSuggestion suggest_orientation(std::span<const Triangle> triangles,
                                          double overhang_angle_deg, double bed_band) {
  std::array<double, 6> shares{};
  size_t best = 0;
  for (size_t i = 0; i < kCandidates.size(); ++i) {
    const auto& c = kCandidates[i];
    shares[i] = overhang_fraction(triangles, rotation_matrix(c[0], c[1], c[2]), overhang_angle_deg,
                                  bed_band);
    if (shares[i] < shares[best]) best = i;
  }
  OrientationSuggestion s;
  s.rotation = kCandidates[best];
  s.overhang = shares[best];
  s.current_overhang = shares[0];
  // The best rotation is filled in even when the gain is too small: 0.30 down to 0.29 does not
  // improve, 0.30 down to 0.25 does.
  s.improves = s.overhang < shares[0] - 0.02;
  return s;
}

}  // namespace model_intake
