// libFuzzer target: the STL reader and the mesh measures on arbitrary file contents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "model_intake/mesh.hpp"
#include "model_intake/stl_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One memory file serves all runs, so it must be emptied first or the tail of a longer earlier
  // input would remain.
  static const int fd = ::memfd_create("stl", 0);
  if (::ftruncate(fd, 0) != 0) return 0;
  if (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  // Opening this path gives a new file description with its own offset, starting at zero.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto tris = model_intake::stl_read::read_stl(path, 100000);
  if (tris) {
    (void)model_intake::mesh_bounds(*tris);
    (void)model_intake::suggest_orientation(*tris, 45, 0.3);
  } else {
    (void)tris.error().to_string();
  }
  return 0;
}
