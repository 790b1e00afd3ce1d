#pragma once
// The agent's per-user temporary folder and one-off submission folders inside it.
//
// The folder is "<TMPDIR or /tmp>/vantrel-calibration-gcodes-<uid>", mode 0700, owned by the
// user and never a link: a folder that fails those checks is refused, not reused. Each caller gets
// a fresh subfolder of its own, so files of the same name never meet, and its files are created
// exclusively.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace platform {

// The per-user folder, created when missing; throws base::Error when it cannot be made safe.
std::filesystem::path user_temp_dir();

// A new, empty subfolder (mode 0700) of user_temp_dir(), removed with everything in it when the
// handle goes. Move-only. The handle holds an exclusive lock on the folder (flock on its
// descriptor), which the system drops when the process dies: a folder nobody holds locked is one
// a process left behind.
class TempFolder {
 public:
  static TempFolder create();
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to a new file `name` in the folder (exclusive create, no links followed);
  // throws base::Error naming the path.
  std::filesystem::path write_new_file(std::string_view name, std::string_view bytes) const;
  // Removes the folder now (also done by the destructor); failures are ignored.
  void remove();

 private:
  TempFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Removes the subfolders of `temp_dir` (user_temp_dir()'s folder) that TempFolder made and no
// live handle holds: those of runs that were killed. Other names, links and files are left
// alone. Returns how many were removed; never fails (a folder it cannot judge stays).
std::size_t remove_abandoned_folders(const std::filesystem::path& temp_dir);

// The folder user_temp_dir() would use, without creating or checking it.
std::filesystem::path user_temp_dir_path();

}  // namespace platform
