#pragma once
// Every file the agent writes goes through here: the bytes go to a temporary file with a name of
// its own in the same folder (so two writers never share one temporary file), are flushed to
// disk, and the temporary file is renamed over the target. A reader sees the old file or the new
// one, never a mix. Files are created with `mode` (0600: only the user may read agent files).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

struct AtomicWriteOptions {
  // The temporary file is the target with its extension replaced by a unique part and this
  // extension: prefs.json -> prefs.<unique>.json.tmp for "json.tmp".
  std::string temp_extension = "tmp";
  unsigned mode = 0600;
  // Create the parent folder (and its missing parents, with mode 0700) when it is missing.
  bool create_parent = true;
  // Flush the bytes and the rename to disk before returning. Only a file that means nothing after
  // a restart of the machine may skip it: readers still see the old file or the new one.
  bool durable = true;
  // False: a target that exists (a link counts) is left as it is and the write fails with
  // EEXIST, decided by the rename itself so that a name planted meanwhile is never replaced.
  bool replace = true;
  // On a failed rename the temporary file, whole, is kept unless this is false.
  bool keep_temp_on_failed_rename = true;
  // Context texts of the failures, each followed by the path concerned.
  std::string creating_context = "creating ";
  std::string write_context = "writing ";       // followed by the temporary path
  std::string rename_context = "renaming to ";  // followed by the target path
};

// Throws base::Error (context text around the OS error). On a failed write the temporary file is
// removed; on a failed rename it is left in place; the target is untouched in both cases.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// The same for a file too large to hold in memory: the bytes are `next_piece()`'s answers, in
// order, until it answers an empty piece. `next_piece` may throw; the write then fails as above.
void write_file_atomic_pieces(const std::filesystem::path& path,
                              const std::function<std::string_view()>& next_piece,
                              const AtomicWriteOptions& options = {});

// The same for a writer with buffering of its own: `write` writes the bytes to the temporary
// file's descriptor (and leaves it open). `write` may throw; the write then fails as above.
void write_file_atomic_from(const std::filesystem::path& path,
                            const std::function<void(int fd)>& write,
                            const AtomicWriteOptions& options = {});

// The same inside the folder open at `folder_fd` (a descriptor of a folder opened for reading):
// the temporary file and the target are `path`'s file name in that folder, whatever `path`'s
// folder leads to by now; `path` itself only names the files in error texts. Nothing is created
// besides the file: its bytes are written into a nameless file (open_nameless_at) where the file
// system allows one, named only to be renamed over the target, so a kill leaves nothing there.
void write_file_atomic_pieces_at(int folder_fd, const std::filesystem::path& path,
                                 const std::function<std::string_view()>& next_piece,
                                 const AtomicWriteOptions& options = {});

// Flushes a folder's entries (a rename into it, a file made in it) to disk, as the writers above
// do after their rename: for a file that cannot be written through them because its name is
// known only once its bytes are (it is then flushed itself, renamed into place, and its folder
// flushed). A folder that cannot be opened is its error.
std::error_code sync_folder(const std::filesystem::path& folder) noexcept;

// A file with no name yet in the folder open at `folder_fd` (O_TMPFILE), with `mode`: a process
// killed before it is named leaves nothing behind, which matters beside a caller's destination,
// where no start of the agent's looks for leftovers. -1 with errno set where the file system
// makes no such file.
int open_nameless_at(int folder_fd, unsigned mode) noexcept;

// Gives the nameless file open at `fd` the name `name` in the folder open at `folder_fd`; never
// replaces a name that exists (EEXIST). 0, or -1 with errno set.
int name_nameless_at(int fd, int folder_fd, const char* name) noexcept;

// The unique temporary name that write_file_atomic would use for `path`.
std::filesystem::path unique_temp_path(const std::filesystem::path& path,
                                       std::string_view temp_extension);

// Whether `file_name` is one of unique_temp_path's names, "<stem>.<pid>-<n>-<salt>.<extension>"
// with an extension of "tmp" or "<word>.tmp" (all the writers' extensions): the pid of the
// process that made it, or none for any other name (a user's "notes.tmp" among them).
std::optional<long> atomic_temp_writer(std::string_view file_name);
inline bool is_atomic_temp_name(std::string_view file_name) {
  return atomic_temp_writer(file_name).has_value();
}

// Creates a folder and its missing parents with `mode` for the folders it creates; an existing
// folder is success. Failure: base::Error "creating " + path around the OS error.
void create_directories(const std::filesystem::path& path, unsigned mode = 0700);
// The same, reporting the failure as its error code.
std::error_code try_create_directories(const std::filesystem::path& path,
                                       unsigned mode = 0700) noexcept;

}  // namespace base
