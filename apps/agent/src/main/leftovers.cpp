#include "main/leftovers.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/caller_files.hpp"
#include "platform/temp_dir.hpp"
#include "record/datetime.hpp"
#include "record/uuid.hpp"

namespace startup {

namespace fs = std::filesystem;

namespace {

bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ".tmp" and six letters or digits: the evidence store's and the downloads' names of a file or
// folder under construction.
bool is_random_temp_name(std::string_view name) {
  return name.size() == 10 && name.starts_with(".tmp") &&
         std::all_of(name.begin() + 4, name.end(), alnum);
}

// "<16 hex digits>.<pid>-<n>.partial": an attachment archive's folder being unpacked.
bool is_archive_staging_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".partial";
  if (name.size() < 16 + 1 + 3 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(name.begin(), name.begin() + 16, hex) || name[16] != '.') return false;
  const std::string_view middle = name.substr(17, name.size() - 17 - kSuffix.size());
  const auto dash = middle.find('-');
  const auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(middle.substr(0, dash)) &&
         digits(middle.substr(dash + 1));
}

// "install_id.<UUID>.tmp": the install id's creation file, removed once the id is published
// from it by a link.
bool is_install_id_creation(std::string_view name) {
  constexpr std::string_view kPrefix = "install_id.";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view text =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto uuid = record::Uuid::parse(text);
  return uuid && uuid->to_string() == text;
}

// What an earlier run was still writing when it ended: by the name its writer gives and the
// folder it writes in, so that a user's "notes.tmp" or a folder of another program is never one.
bool is_leftover(const fs::path& data_dir, const fs::path& path, bool folder) {
  const std::string name = path.filename().string();
  const fs::path parent = path.parent_path();
  if (!folder && base::is_atomic_temp_name(name)) return true;
  if (!folder && parent == data_dir && is_install_id_creation(name)) return true;
  // The evidence store makes every capture, run, report and export copy under a random ".tmp"
  // name inside the folder it is published in.
  if (is_random_temp_name(name) && base::lies_within(parent, data_dir / "print-evidence")) {
    return true;
  }
  if (folder && parent == data_dir / "assistant" / "archives") return is_archive_staging_name(name);
  if (!folder && parent == data_dir / "assistant" / "downloads") return is_random_temp_name(name);
  return false;
}

}  // namespace

std::size_t remove_temporaries(const fs::path& data_dir) {
  std::vector<fs::path> found;
  // Links are not followed: only what lies in the data folder itself is judged. A folder that
  // cannot be read is passed over and the walk goes on with the others.
  std::vector<fs::path> pending{data_dir};
  while (!pending.empty()) {
    const fs::path at = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(at, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      const auto status = it->symlink_status(kind);
      if (kind) continue;
      const bool folder = fs::is_directory(status);
      if (!folder && !fs::is_regular_file(status)) continue;
      // No writer can be running: the folder's lock keeps every other process out, and this one
      // has not written yet. A process id in the name tells nothing here: a run as the first
      // process of a PID namespace has the same one at every start.
      if (is_leftover(data_dir, it->path(), folder)) {
        found.push_back(it->path());
      } else if (folder) {
        pending.push_back(it->path());
      }
    }
  }
  std::size_t removed = 0;
  for (const auto& path : found) {
    std::error_code failed;
    if (fs::remove_all(path, failed) > 0 && !failed) ++removed;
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
