#pragma once
// Helpers shared by the unit tests: a fresh temporary folder, whole-file reads and writes, and
// admesh's statistics of an STL file as an independent reference.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "platform/child_process.hpp"

namespace model_intake::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "model-intake-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Tests make folders unreadable on purpose; give rights back before removing.
    (void)platform::run_child(
        {.argv = {"chmod", "-R", "u+rwx", path_.string()}, .err = platform::ChildStream::null()});
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(AGENT_FIXTURES_DIR) / "models" / "3mf" / std::string(name);
}

struct AdmeshStats {
  uint64_t facets = 0;
  std::array<double, 3> min{}, max{};
};

// admesh -c (no repair) on the file; nothing when admesh is not installed.
inline std::optional<AdmeshStats> admesh_stats(const std::filesystem::path& stl) {
  auto ran = platform::run_child_reading_output(
      {.argv = {"admesh", "-c", stl.string()}, .err = platform::ChildStream::null()});
  if (!ran || !platform::exited_cleanly(ran->status)) return std::nullopt;
  const std::string& out = ran->out;
  AdmeshStats s;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Number of facets\s*:\s*(\d+))")))
    return std::nullopt;
  s.facets = std::stoull(m[1]);
  const char* axes = "XYZ";
  for (int k = 0; k < 3; ++k) {
    const std::regex re(std::string("Min ") + axes[k] + R"( =\s*(\S+), Max )" + axes[k] +
                        R"( =\s*(\S+))");
    if (!std::regex_search(out, m, re)) return std::nullopt;
    s.min[k] = std::stod(m[1]);
    s.max[k] = std::stod(m[2]);
  }
  return s;
}

}  // namespace model_intake::testing
