#pragma once
// The binary STL output of a 3MF extraction: one file per printable build item of the root part.

#include <cstdio>
#include <memory>

#include "model_intake/three_mf.hpp"

namespace model_intake::three_mf {

// The state of one binary STL file being written. Records gather in a buffer that goes to the
// file's descriptor in large writes; the stream itself only ever sees the flush at the end.
class StlWriter {
 public:
  // Writes the 80-byte header and the count.
  std::expected<void, std::string> begin(std::FILE* out, uint32_t count);
  std::expected<void, std::string> push_triangle(const std::array<double, 3>& a,
                                                 const std::array<double, 3>& b,
                                                 const std::array<double, 3>& c);
  // Checks that the promised count was written; the box of the written vertices.
  std::expected<std::pair<std::array<double, 3>, std::array<double, 3>>, std::string> finish();

 private:
  std::expected<void, std::string> drain();

  std::FILE* out_ = nullptr;
  uint32_t promised_ = 0;
  uint32_t written_ = 0;
  std::array<double, 3> min_{}, max_{};
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  uint64_t file_bytes_ = 0, flushed_to_disk_ = 0;
};

inline constexpr char kStlHeader[] = "Vantrel Ruridu: geometry taken from a 3MF";

// Places one mesh: transforms it into millimetres, leaves out the excluded ranges and keeps the
// winding outward under mirroring transforms.
std::optional<std::string> emit_mesh(StlWriter& writer, double unit_scale, const Mesh& mesh,
                                     const Transform& t,
                                     const std::vector<std::pair<uint32_t, uint32_t>>* excluded);

// Triangles of the mesh outside the excluded ranges.
uint64_t count_triangles(const Mesh& mesh,
                         const std::vector<std::pair<uint32_t, uint32_t>>* excluded);

struct WrittenObjects {
  std::vector<Extracted3mfObject> objects;
  uint64_t stl_bytes = 0;
  uint32_t dropped_negative_volumes = 0;
};

std::expected<WrittenObjects, ThreeMfError> write_objects(const ThreeMfPackage& package,
                                                          const std::filesystem::path& key_folder,
                                                          const std::string& base_name,
                                                          const IntakeLimits& limits,
                                                          uint64_t size_reserve);

}  // namespace model_intake::three_mf
