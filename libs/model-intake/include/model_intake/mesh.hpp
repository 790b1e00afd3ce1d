#pragma once
// Measures of a read mesh: its axis-aligned bounds and a suggestion of how to lay it on the bed
// so that less of its surface overhangs. Pure computations; they cannot fail.

#include <array>
#include <optional>
#include <span>

#include "model_intake/stl_read.hpp"

namespace model_intake {

struct MeshBounds {
  std::array<float, 3> min;
  std::array<float, 3> max;
};

struct OrientationSuggestion {
  std::array<double, 3> rotation;  // degrees about x, y, z
  double overhang = 0;             // share of the best candidate, 0..1
  double current_overhang = 0;     // share as the mesh lies
  bool improves = false;           // overhang < current_overhang - 0.02
};

using Matrix3 = std::array<std::array<double, 3>, 3>;

std::optional<MeshBounds> mesh_bounds(std::span<const Triangle> triangles);

// R = Rx(a) * Ry(b) * Rz(c), angles in degrees.
Matrix3 rotation_matrix(double ax, double ay, double az);

double overhang_fraction(std::span<const Triangle> triangles, const Matrix3& rotation,
                         double overhang_angle_deg, double bed_band);

OrientationSuggestion suggest_orientation(std::span<const Triangle> triangles,
                                          double overhang_angle_deg, double bed_band);

}  // namespace model_intake
