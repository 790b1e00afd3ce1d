#pragma once
// The folder the slicing daemon writes its G-code into and the agent recognises it by: the
// system temporary folder joined with "vantrel-slicer". The temporary folder is shared by every
// user, so the folder is only used when it is ours: a real folder (not a link), owned by the
// effective user, with no access for group or others. Files in it are created exclusively, so a
// name planted by someone else is never written through.
#include <expected>
#include <filesystem>
#include <string>

namespace base {

// $TMPDIR when set to an absolute path, else /tmp.
std::filesystem::path system_temp_dir();

// system_temp_dir() / "vantrel-slicer"; no check, no creation.
std::filesystem::path slice_dir_path();

// Creates the folder (mode 0700) when missing and checks it; the folder or why it is unsafe.
std::expected<std::filesystem::path, std::string> ensure_slice_dir();

// Whether `dir` passes the checks of ensure_slice_dir (never creates it).
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir);

// Opens `path` for writing with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600; the descriptor or the
// OS error text.
std::expected<int, std::string> create_exclusive(const std::filesystem::path& path);

}  // namespace base
