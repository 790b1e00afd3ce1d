#pragma once
// libarchive, opened on first use instead of by the loader: with the compression, ACL and XML
// libraries it brings, it was a sixth of the shared libraries mapped and relocated before the
// agent's first line of code, and only bundle and evidence archives need it. A machine without it
// still starts; each archive operation then fails with the loader's reason.
#include <expected>
#include <string>

#include <archive.h>
#include <archive_entry.h>

namespace profile::libarchive {

// The libarchive functions the agent calls, each under its name without the `archive_` prefix.
#define PROFILE_LIBARCHIVE_FUNCTIONS(X) \
  X(entry_copy_sourcepath)              \
  X(entry_filetype)                     \
  X(entry_free)                         \
  X(entry_hardlink)                     \
  X(entry_new)                          \
  X(entry_pathname)                     \
  X(entry_pathname_utf8)                \
  X(entry_set_filetype)                 \
  X(entry_set_gid)                      \
  X(entry_set_mtime)                    \
  X(entry_set_pathname)                 \
  X(entry_set_perm)                     \
  X(entry_set_size)                     \
  X(entry_set_uid)                      \
  X(entry_size)                         \
  X(entry_size_is_set)                  \
  X(entry_symlink)                      \
  X(error_string)                       \
  X(read_data)                          \
  X(read_disk_entry_from_file)          \
  X(read_disk_new)                      \
  X(read_disk_set_standard_lookup)      \
  X(read_free)                          \
  X(read_new)                           \
  X(read_next_header)                   \
  X(read_open_memory)                   \
  X(read_support_format_tar)            \
  X(write_add_filter_zstd)              \
  X(write_close)                        \
  X(write_data)                         \
  X(write_finish_entry)                 \
  X(write_free)                         \
  X(write_header)                       \
  X(write_new)                          \
  X(write_open)                         \
  X(write_open_fd)                      \
  X(write_set_bytes_in_last_block)      \
  X(write_set_filter_option)            \
  X(write_set_format_gnutar)            \
  X(write_set_format_pax_restricted)

struct Library {
#define PROFILE_LIBARCHIVE_MEMBER(name) decltype(&::archive_##name) name = nullptr;
  PROFILE_LIBARCHIVE_FUNCTIONS(PROFILE_LIBARCHIVE_MEMBER)
#undef PROFILE_LIBARCHIVE_MEMBER
};

// Opens `soname` and resolves every function above; the error names the library and the
// loader's reason (a missing file, a missing function).
std::expected<Library, std::string> load(const char* soname);

// The agent's libarchive ("libarchive.so.13"), opened on the first call from any thread.
const std::expected<Library, std::string>& library();

// The opened library: only once library() has succeeded.
inline const Library& api() { return *library(); }

}  // namespace profile::libarchive
