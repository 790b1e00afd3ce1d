/*
 * Checks the file name first, then the parent folder, then the privacy of the expected folder; the
 * first check that fails makes the answer false.
 */
#include "printer/nozzle_guard.hpp"

#include <mutex>
#include <string>

#include "base/log.hpp"
#include "base/slice_dir.hpp"

namespace printer::nozzle_guard {
namespace {

namespace fs = std::filesystem;

// canonical fails on a path that does not exist; the error code keeps it from throwing, and the
// unresolved path is compared instead.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

bool is_daemon_slice_output(const fs::path& path) {
  const fs::path expected = base::slice_dir_path();
  if (!path.has_filename() || !base::is_slice_output_name(path.filename().string())) return false;
  if (!path.has_parent_path()) return false;
  if (canonical_or_given(path.parent_path()) == canonical_or_given(expected)) {
    return base::check_private_dir(expected).has_value();
  }
  // One warning per process: later misplaced files are still refused, but silently.
  static std::once_flag warned;
  std::call_once(warned, [&] {
    base::log::warn("file is named like a daemon slice but lies outside its temp dir",
                    {{"path", path.string()}, {"expected_dir", expected.string()}});
  });
  return false;
}

}  // namespace printer::nozzle_guard
