#pragma once
// The agent's per-user temporary folder and one-off submission folders inside it.
//
// The folder is "<TMPDIR or /tmp>/vantrel-calibration-gcodes-<uid>", mode 0700, owned by the
// user and never a link: a folder that fails those checks is refused, not reused. Each caller gets
// a fresh subfolder of its own, so files of the same name never meet, and its files are created
// exclusively.
#include <filesystem>
#include <string_view>

namespace platform {

// The per-user folder, created when missing; throws base::Error when it cannot be made safe.
std::filesystem::path user_temp_dir();

// A new, empty subfolder (mode 0700) of user_temp_dir(), removed with everything in it when the
// handle goes. Move-only.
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
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace platform
