// libFuzzer target: the 3MF reader. ZIP input ("PK") goes through the whole extraction; any
// other input is fed to the model part, relationships and configuration readers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "model_intake/three_mf.hpp"
#include "three_mf/model_xml.hpp"

namespace fs = std::filesystem;
namespace t3 = model_intake::three_mf;

namespace {

// Two absent meshes are equal, while an absent one differs from an empty one. The order of
// vertices and triangles counts.
bool same_mesh(const std::optional<t3::Mesh>& a, const std::optional<t3::Mesh>& b) {
  if (!a || !b) return !a && !b;
  return a->vertices == b->vertices && a->triangles == b->triangles;
}

bool same_part(const t3::ModelPart& a, const t3::ModelPart& b) {
  if (a.unit_scale != b.unit_scale || a.items.size() != b.items.size() ||
      a.objects.size() != b.objects.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    const auto &x = a.items[i], &y = b.items[i];
    if (x.object_id != y.object_id || x.path != y.path || x.transform != y.transform ||
        x.printable != y.printable) {
      return false;
    }
  }
  // The numbers of objects are already known to be equal, so finding each id of a in b proves that
  // both hold the same ids.
  for (const auto& [id, x] : a.objects) {
    const auto it = b.objects.find(id);
    if (it == b.objects.end()) return false;
    const auto& y = it->second;
    if (x.name != y.name || x.is_model != y.is_model || !same_mesh(x.mesh, y.mesh) ||
        x.components.size() != y.components.size()) {
      return false;
    }
    // The sizes were compared just above, so one index is valid for both lists.
    for (size_t i = 0; i < x.components.size(); ++i) {
      const auto &c = x.components[i], &d = y.components[i];
      if (c.object_id != d.object_id || c.path != d.path || c.transform != d.transform)
        return false;
    }
  }
  return true;
}

// The reading spread over threads, with blocks small enough for tags to straddle them, must give
// the one-pass part, or give up where the one pass failed.
void check_split(std::string_view bytes,
                 const std::expected<t3::ModelPart, std::string>& one_pass) {
  t3::SplitOptions options;
  options.block_bytes = 61;
  options.carry_bytes = 64;
  options.run_bytes = 97;
  options.workers = 2;
  size_t pos = 0;
  const auto split = t3::parse_model_xml_split(
      [&](char* out, size_t n) -> std::expected<size_t, std::string> {
        // At the end of the input k is 0, which tells the reader that nothing follows.
        const size_t k = std::min(n, bytes.size() - pos);
        std::memcpy(out, bytes.data() + pos, k);
        pos += k;
        return k;
      },
      400000, options);
  // A failed split reading is accepted whatever the single pass gave. A split success must match a
  // successful single pass; otherwise the trap crashes the process, which libFuzzer reports as a
  // finding.
  if (split && (!one_pass || !same_part(*split, *one_pass))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with("PK")) {
    // Made once per process and shared by all later inputs. mkdtemp writes the final name over the
    // X's, so it needs a string it may change.
    static const fs::path root = [] {
      std::string tmpl = (fs::temp_directory_path() / "intake-3mf-fuzz-XXXXXX").string();
      return fs::path(::mkdtemp(tmpl.data()));
    }();
    // The in-memory file is reused as well. Cutting it to zero first keeps the tail of a longer
    // earlier input from following a shorter one.
    static const int fd = ::memfd_create("3mf", 0);
    if (::ftruncate(fd, 0) != 0) return 0;
    if (::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    model_intake::IntakeLimits limits;
    limits.max_triangles = 200000;
    limits.max_parts = 64;
    // This is 16 MiB, and the entry limit below is 1 MiB; small limits keep a single input from
    // taking long.
    limits.max_bytes = 16 << 20;
    limits.max_components = 1000;
    limits.max_mesh_elements = 400000;
    limits.max_entry_bytes = 1 << 20;
    // The extraction takes a path, and on Linux this one leads to the in-memory file through its
    // descriptor.
    auto r = t3::extract_3mf("/proc/self/fd/" + std::to_string(fd), root / "out", limits);
    if (!r) (void)r.error().to_string();
    // With an error code the removal does not throw. It clears the output so that the next input
    // starts without files from this one.
    std::error_code ec;
    fs::remove_all(root / "out", ec);
    return 0;
  }
  // The element limit has to equal the one in check_split, or the two readings could differ merely
  // because one of them gave up earlier.
  auto part = t3::parse_model_xml(bytes, 400000);
  // This must come before the part is moved into the package below, which would leave nothing to
  // compare with.
  check_split(bytes, part);
  if (part) {
    t3::ThreeMfPackage pkg;
    pkg.root_part = "3D/3dmodel.model";
    pkg.parts.emplace(pkg.root_part, std::move(*part));
    (void)t3::read_model_settings(bytes, pkg.config);
    (void)t3::read_slic3r_model_config(bytes, pkg.config);
    for (const auto& item : pkg.parts.at(pkg.root_part).items) {
      // Each item gets its own counter, so the limit of 1000 components holds per item and not for
      // their sum.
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
