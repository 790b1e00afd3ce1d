#pragma once
// Reads one STL file, binary or ASCII, into triangles under a triangle cap. The form is told by
// the size alone: 84 + 50 x count bytes is binary, anything else is ASCII. A large binary file
// is read on a few short-lived threads; the result and the error are those of a front-to-back
// read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "model_intake/intake.hpp"

namespace model_intake {

// Three vertices in file order, each x, y, z; every coordinate is finite.
struct Triangle {
  std::array<std::array<float, 3>, 3> v;
  bool operator==(const Triangle&) const = default;
};

}  // namespace model_intake

namespace model_intake::stl_read {

IntakeResult<std::vector<Triangle>> read_stl(const std::filesystem::path& path,
                                             uint64_t max_triangles);
IntakeResult<std::vector<Triangle>> read_stl(const OpenedFile& file, uint64_t max_triangles);

}  // namespace model_intake::stl_read
