#include "main/leftovers.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "platform/temp_dir.hpp"
#include "record/datetime.hpp"

namespace startup {

namespace fs = std::filesystem;

std::size_t remove_temporaries(const fs::path& data_dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  // Links are not followed: only what lies in the data folder itself is judged.
  for (fs::recursive_directory_iterator
           it(data_dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    // No writer can be running: the folder's lock keeps every other process out, and this one
    // has not written yet. A process id in the name tells nothing here: a run as the first
    // process of a PID namespace has the same one at every start.
    if (base::is_atomic_temp_name(it->path().filename().string())) found.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& path : found) {
    std::error_code failed;
    if (fs::remove(path, failed)) ++removed;
  }
  return removed;
}

namespace {

// "<stamp>.partial" as a snapshot's creation names it, the stamp a time with '-' for ':'.
bool is_partial_snapshot(std::string name) {
  constexpr std::string_view kSuffix = ".partial";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
  name.resize(name.size() - kSuffix.size());
  const auto t = name.find('T');
  if (t == std::string::npos) return false;
  std::replace(name.begin() + static_cast<std::ptrdiff_t>(t), name.end(), '-', ':');
  return record::DateTime::parse_rfc3339(name).has_value();
}

std::size_t remove_cut_commits(const fs::path& profiles) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(profiles / "snapshots", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    if (!is_partial_snapshot(it->path().filename().string())) continue;
    std::error_code failed;
    fs::remove_all(it->path(), failed);
    if (!failed) ++removed;
  }
  // A pivot copies `user` into user.next before it moves anything, so with `user` in place
  // (the recovery has put it back where a swap was cut) the copy is only a copy.
  std::error_code kind;
  if (fs::is_directory(profiles / "user", kind) && !fs::is_symlink(profiles / "user", kind)) {
    const fs::path next = profiles / "user.next";
    if (fs::is_directory(fs::symlink_status(next, kind))) {
      std::error_code failed;
      fs::remove_all(next, failed);
      if (!failed) ++removed;
    }
    const fs::path catalog = profiles / "settings_schema.next.json";
    if (fs::is_regular_file(fs::symlink_status(catalog, kind))) {
      std::error_code failed;
      if (fs::remove(catalog, failed)) ++removed;
    }
  }
  return removed;
}

}  // namespace

Leftovers remove_leftovers(const fs::path& profiles, const fs::path& temp_dir) {
  Leftovers out;
  out.commits = remove_cut_commits(profiles);
  out.submissions = platform::remove_abandoned_folders(temp_dir);
  return out;
}

}  // namespace startup
