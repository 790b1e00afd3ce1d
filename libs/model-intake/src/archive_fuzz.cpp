// libFuzzer target: ZIP extraction of arbitrary archive bytes into a scratch folder. Checks on
// every input that nothing appears outside the destination folder.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "model_intake/archive.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "intake-zip-fuzz-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  static const int fd = ::memfd_create("zip", 0);
  if (::ftruncate(fd, 0) != 0) return 0;
  if (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const fs::path dest = root / "dest";
  model_intake::ArchiveLimits limits{64, 1 << 20, 1 << 19, 200};
  auto r = model_intake::archive::extract_zip(path, dest, limits);
  if (!r) (void)r.error().to_string();
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != dest) std::abort();  // written outside the destination
  }
  std::error_code ec;
  fs::remove_all(dest, ec);
  return 0;
}
