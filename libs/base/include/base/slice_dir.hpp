#pragma once
// The folder the slicing daemon writes its G-code into and the agent recognises it by: the
// system temporary folder joined with "vantrel-slicer-<effective uid>", one per user. The
// temporary folder is shared by every user, so the folder is only used when it is ours: a real
// folder (not a link), owned by the effective user, with no access for group or others. Files in
// it are created exclusively, so a name planted by someone else is never written through.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// $TMPDIR when set to an absolute path, else /tmp.
std::filesystem::path system_temp_dir();

// system_temp_dir() / "vantrel-slicer-<effective uid>"; no check, no creation.
std::filesystem::path slice_dir_path();

// Creates the folder (mode 0700) when missing and checks it; the folder or why it is unsafe.
std::expected<std::filesystem::path, std::string> ensure_slice_dir();

// Whether `dir` passes the checks of ensure_slice_dir (never creates it).
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir);

// Opens `path` for writing with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600; the descriptor or the
// OS error text.
std::expected<int, std::string> create_exclusive(const std::filesystem::path& path);

// A work folder "<prefix>XXXXXX" made in the slice folder by a run that holds it: an exclusive
// lock on the folder's descriptor for as long as the run uses it. The system drops the lock when
// the process dies, however it dies, so a folder nobody holds is a dead run's, whichever agent
// (of whichever data folder) made it. Move-only; letting go keeps the folder (its owner removes
// it first).
class HeldFolder {
 public:
  // Makes and holds a new folder (mode 0700) in `dir`; the OS error text when it cannot.
  static std::expected<HeldFolder, std::string> make(const std::filesystem::path& dir,
                                                     std::string_view prefix);
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and everything in it, then lets go of it. Failures are ignored.
  void remove();

 private:
  HeldFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// "job-<26 upper-case letters or digits>.gcode" (or ".send.gcode"): a name the daemon gives the
// G-code of a slice.
bool is_slice_output_name(std::string_view name);

// Removes what slicing left in `dir` and nobody needs: slice outputs (regular files with a slice
// output name) last changed before `cutoff`, except the files `in_use` claims, and, whatever
// their age, the daemon work folders ("daemon-" folders) and the agent's folders of a job
// ("agent-" folders: the model and the export it hands a daemon) that no live run holds, with the
// slice outputs an agent's folder holds a hard link of (a copy its run would have removed). Links
// and anything else are left alone, and nothing is removed from a folder that fails
// check_private_dir. Then, while the slice outputs left hold more than `max_bytes` together, the
// oldest of them not in use go too. The removed paths.
std::vector<std::filesystem::path> sweep_slice_dir(
    const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff,
    const std::function<bool(const std::filesystem::path&)>& in_use,
    std::uint64_t max_bytes = UINT64_MAX);

// Removes the work folders ("daemon-", "agent-") of `dir` that no live run holds, whatever their
// age (those of runs that were killed), and the slice outputs they claimed, as above. The removed
// paths; nothing when `dir` fails check_private_dir.
std::vector<std::filesystem::path> remove_unheld_work_folders(const std::filesystem::path& dir);

}  // namespace base
