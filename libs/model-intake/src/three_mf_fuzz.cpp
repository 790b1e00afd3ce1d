// libFuzzer target: the 3MF reader. ZIP input ("PK") goes through the whole extraction; any
// other input is fed to the model part, relationships and configuration readers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "model_intake/three_mf.hpp"

namespace fs = std::filesystem;
namespace t3 = model_intake::three_mf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with("PK")) {
    static const fs::path root = [] {
      std::string tmpl = (fs::temp_directory_path() / "intake-3mf-fuzz-XXXXXX").string();
      return fs::path(::mkdtemp(tmpl.data()));
    }();
    static const int fd = ::memfd_create("3mf", 0);
    if (::ftruncate(fd, 0) != 0) return 0;
    if (::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    model_intake::IntakeLimits limits;
    limits.max_triangles = 200000;
    limits.max_parts = 64;
    limits.max_bytes = 16 << 20;
    limits.max_components = 1000;
    limits.max_mesh_elements = 400000;
    limits.max_entry_bytes = 1 << 20;
    auto r = t3::extract_3mf("/proc/self/fd/" + std::to_string(fd), root / "out", limits);
    if (!r) (void)r.error().to_string();
    std::error_code ec;
    fs::remove_all(root / "out", ec);
    return 0;
  }
  auto part = t3::parse_model_xml(bytes, 400000);
  if (part) {
    t3::ThreeMfPackage pkg;
    pkg.root_part = "3D/3dmodel.model";
    pkg.parts.emplace(pkg.root_part, std::move(*part));
    (void)t3::read_model_settings(bytes, pkg.config);
    (void)t3::read_slic3r_model_config(bytes, pkg.config);
    for (const auto& item : pkg.parts.at(pkg.root_part).items) {
      uint64_t counter = 0;
      (void)t3::expand_components(pkg, pkg.root_part, item.object_id, item.transform, 0, 1000,
                                  counter, [](const t3::Mesh&, const t3::Transform&, const auto*) {
                                    return std::optional<std::string>();
                                  });
    }
    (void)t3::build_author_settings({}, pkg);
  }
  (void)t3::model_part_target(bytes);
  return 0;
}
