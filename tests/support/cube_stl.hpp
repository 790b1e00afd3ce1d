#pragma once
// An ASCII STL of a cube with one corner at the origin, for tests that slice something simple.
#include <filesystem>
#include <fstream>

namespace support {

inline void write_cube_stl(const std::filesystem::path& path, double size) {
  std::ofstream o(path);
  const double s = size;
  const double v[8][3] = {{0, 0, 0}, {s, 0, 0}, {s, s, 0}, {0, s, 0},
                          {0, 0, s}, {s, 0, s}, {s, s, s}, {0, s, s}};
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  o << "solid cube\n";
  for (const auto& t : f) {
    o << "facet normal 0 0 0\nouter loop\n";
    for (int i : t) o << "vertex " << v[i][0] << " " << v[i][1] << " " << v[i][2] << "\n";
    o << "endloop\nendfacet\n";
  }
  o << "endsolid cube\n";
}

}  // namespace support
