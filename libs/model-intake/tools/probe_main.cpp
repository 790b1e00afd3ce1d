// model-intake-probe: runs one operation of the model intake library on a path and prints its
// result, or its error on standard error with exit status 1.
//
//   model-intake-probe kind PATH
//   model-intake-probe stl PATH [MAX_TRIANGLES]
//   model-intake-probe walk DIR [MAX_DEPTH MAX_FILES]
//   model-intake-probe zip ARCHIVE DEST [MAX_ENTRIES MAX_TOTAL MAX_ENTRY MAX_RATIO]
//   model-intake-probe 3mf PACKAGE OUT [MAX_TRIANGLES MAX_PARTS MAX_BYTES]
#include <charconv>
#include <cstdio>

#include "model_intake/archive.hpp"
#include "model_intake/intake.hpp"
#include "model_intake/manifest.hpp"
#include "model_intake/mesh.hpp"
#include "model_intake/stl_read.hpp"
#include "model_intake/three_mf.hpp"

namespace mi = model_intake;

namespace {

// Status 2 marks a wrong command line, as against 1 for an operation that failed.
int usage() {
  std::fputs(
      "usage: model-intake-probe kind PATH\n"
      "       model-intake-probe stl PATH [MAX_TRIANGLES]\n"
      "       model-intake-probe walk DIR [MAX_DEPTH MAX_FILES]\n"
      "       model-intake-probe zip ARCHIVE DEST [MAX_ENTRIES MAX_TOTAL MAX_ENTRY MAX_RATIO]\n"
      "       model-intake-probe 3mf PACKAGE OUT [MAX_TRIANGLES MAX_PARTS MAX_BYTES]\n",
      stderr);
  return 2;
}

// The whole text must be decimal digits that fit 64 bits. An empty string, "-5", "12x" and an
// overflowing value all give nullopt.
std::optional<uint64_t> number(const char* s) {
  uint64_t v = 0;
  const std::string_view t(s);
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

int fail(const std::string& text) {
  fmt::print(stderr, "error: {}\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view op = argv[1];
  std::vector<uint64_t> nums;
  // zip and 3mf take two paths, so their numbers start at argv[4]. For "zip A D 10" nums becomes
  // {10}, which is the first limit.
  const int first_num = (op == "zip" || op == "3mf") ? 4 : 3;
  for (int i = first_num; i < argc; ++i) {
    auto n = number(argv[i]);
    // Numbers are checked before the operation is chosen, so a bad one stops the run before any
    // file is touched.
    if (!n) return usage();
    nums.push_back(*n);
  }
  // Limits are positional: a missing one takes its default, so setting the third means giving the
  // first two as well. Surplus numbers are ignored.
  const auto arg = [&](size_t i, uint64_t def) { return i < nums.size() ? nums[i] : def; };

  if (op == "kind") {
    const auto kind = mi::ModelKind::from_path(argv[2]);
    // Indexed by the enumerator's value, so this order must follow that of ModelKind.
    static constexpr const char* kNames[] = {"stl", "step", "3mf", "zip"};
    fmt::print("{}\n", kind ? kNames[static_cast<int>(*kind)] : "none");
    // A path of no known kind prints "none" and still counts as success.
    return 0;
  }
  if (op == "stl") {
    auto tris = mi::stl_read::read_stl(argv[2], arg(0, 10000000));
    if (!tris) return fail(tris.error().to_string());
    fmt::print("triangles {}\n", tris->size());
    // Without bounds the min and max lines are left out, while the orientation line is still
    // printed.
    if (auto b = mi::mesh_bounds(*tris)) {
      fmt::print("min {} {} {}\nmax {} {} {}\n", b->min[0], b->min[1], b->min[2], b->max[0],
                 b->max[1], b->max[2]);
    }
    const auto s = mi::suggest_orientation(*tris, 45, 0.3);
    fmt::print("orientation {} {} {} overhang {:.4f} current {:.4f} improves {}\n", s.rotation[0],
               s.rotation[1], s.rotation[2], s.overhang, s.current_overhang, s.improves);
    return 0;
  }
  if (op == "walk") {
    // Depth comes first, then the file count, in the order of the command line.
    auto files = mi::collect_model_files(argv[2], {arg(0, 4), arg(1, 200)});
    if (!files) return fail(files.error().to_string());
    for (const auto& f : *files) fmt::print("{}\n", f.string());
    return 0;
  }
  if (op == "zip") {
    // The first check lets three arguments through, but argv[3] is needed here as the destination.
    if (argc < 4) return usage();
    mi::ArchiveLimits limits{arg(0, 500), arg(1, 1073741824), arg(2, 536870912), arg(3, 200)};
    auto files = mi::archive::extract_zip(argv[2], argv[3], limits);
    if (!files) return fail(files.error().to_string());
    for (const auto& f : *files) fmt::print("{}\n", f.string());
    return 0;
  }
  if (op == "3mf") {
    if (argc < 4) return usage();
    // Limits not set below keep the defaults of IntakeLimits.
    mi::IntakeLimits limits;
    limits.max_triangles = arg(0, 10000000);
    limits.max_parts = arg(1, 1000);
    limits.max_bytes = arg(2, 4294967296ull);
    auto out = mi::three_mf::extract_3mf(argv[2], argv[3], limits);
    if (!out) return fail(out.error().to_string());
    // This case must be ruled out first, since std::get throws when the variant holds another
    // alternative.
    if (std::holds_alternative<mi::three_mf::ThreeMfOutcome::KeptWhole>(out->value)) {
      fmt::print("kept whole\n");
      return 0;
    }
    const auto& ex = std::get<mi::three_mf::ThreeMfOutcome::Extracted>(out->value);
    // A manifest that cannot be turned into JSON prints as "?", and the exit status stays 0.
    fmt::print("bytes {}\n{}\n", ex.bytes, mi::manifest_to_json(ex.manifest).value_or("?"));
    return 0;
  }
  return usage();
}
