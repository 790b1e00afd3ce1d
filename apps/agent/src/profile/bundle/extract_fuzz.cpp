// libFuzzer target: bundle archives from the bundle server or a user's file. The first byte picks
// whether the rest is the compressed archive itself or the tar inside it (compressed here, so
// that the tar reader sees every mutation). Whatever the archive, nothing is written outside the
// staging folder and each listed file is inside it.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <zstd.h>

#include "profile/bundle/extract.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // On a memory file system: the extraction flushes its folder's file system every time.
  static const fs::path root = [] {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "bundle-extract-fuzz-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  const fs::path dest = root / "staging";
  std::string archive(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    std::string packed(ZSTD_compressBound(archive.size()), '\0');
    const std::size_t n =
        ZSTD_compress(packed.data(), packed.size(), archive.data(), archive.size(), 1);
    if (ZSTD_isError(n)) return 0;
    packed.resize(n);
    archive = std::move(packed);
  }
  profile::bundle::extract::ExtractLimits limits;
  limits.per_file_cap = 1 << 16;
  limits.total_cap = 1 << 20;
  fs::create_directories(dest);
  auto r = profile::bundle::extract::extract_bundle(archive, dest, limits);
  if (r) {
    for (const auto& [name, path] : r->files) {
      if (!profile::bundle::extract::allow_listed(name)) std::abort();
      const auto rel = path.lexically_relative(dest);
      if (rel.empty() || *rel.begin() == "..") std::abort();
    }
  } else {
    (void)r.error().text();
  }
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != dest) std::abort();  // written outside the staging folder
  }
  std::error_code ec;
  fs::remove_all(dest, ec);
  return 0;
}
