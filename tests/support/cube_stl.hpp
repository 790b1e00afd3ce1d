#pragma once
// Small STL models for tests: an ASCII cube with one corner at the origin, for tests that slice
// something simple, and a binary STL whose one triangle spans a box, for tests that read sizes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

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

// A binary STL of one triangle spanning a box of the given size.
inline std::string box_stl(float x, float y, float z) {
  std::string s(80, ' ');
  const std::uint32_t n = 1;
  s.append(reinterpret_cast<const char*>(&n), 4);
  const float v[12] = {0, 0, 1, 0, 0, 0, x, y, 0, 0, 0, z};
  s.append(reinterpret_cast<const char*>(v), sizeof v);
  s.append(2, '\0');
  return s;
}

}  // namespace support
