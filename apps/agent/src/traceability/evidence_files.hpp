#pragma once
// The file primitives of the evidence store and of G-code stamping. Everything under
// construction gets a ".tmp" name with six random letters or digits inside the folder where it
// will be published, is created exclusively (never an existing name or a link) with mode 0600 or
// 0700, and is published by one rename. Failures are thrown as base::Error carrying the path.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "record/value.hpp"

namespace base {
class CallerFile;
}

namespace traceability {

namespace fs = std::filesystem;

inline constexpr std::string_view kEvidenceFolder = "print-evidence";

// ".tmp" followed by six characters from A-Z, a-z, 0-9.
std::string random_temp_name(std::string_view prefix = ".tmp", std::string_view suffix = "");

// An open file descriptor that closes itself; `release` hands it over.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A file made for writing under a fresh random name in `folder` (prefix + 6 characters +
// suffix), created exclusively with mode 0600 and never through a link. It is removed when the
// handle goes unless `keep` was called.
class TempFile {
 public:
  static TempFile create_in(const fs::path& folder, std::string_view prefix = ".tmp",
                            std::string_view suffix = "");
  // The same in the folder open at `folder_fd` (`shown` names it in messages): made, renamed and
  // removed through that descriptor, never through a name that might lead elsewhere by then. The
  // file has no name until it is published where the file system allows, so that a kill leaves
  // nothing beside a caller's destination; path() then names the name it will get.
  static TempFile create_at(int folder_fd, const fs::path& shown);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void write_all(std::string_view bytes);
  // Flushes to disk and closes the descriptor.
  void sync_and_close();
  // Renames over `target` (after sync_and_close); the handle no longer removes anything. For a
  // file made by create_at, `target` is a name in the same held folder.
  void publish(const fs::path& target);
  void remove() noexcept;

 private:
  TempFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
  // The held folder of create_at (its own descriptor), else none: the path is then used.
  UniqueFd folder_;
  bool armed_ = true;
  // Made by create_at with no name yet (base::open_nameless_at): named only when published.
  bool nameless_ = false;
};

// A folder made under a fresh random ".tmp" name in `parent` (mode 0700), removed with its
// content when the handle goes unless it was published.
class TempFolder {
 public:
  static TempFolder create_in(const fs::path& parent);
  TempFolder(TempFolder&& o) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const fs::path& path() const { return path_; }
  // One rename to `target`; throws when it fails (the folder then stays armed).
  void publish(const fs::path& target);

 private:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  bool armed_ = true;
};

// The largest evidence document read back: it holds at most what one request brought (a message
// is at most 64 MiB) in the store's own layout. A larger one is refused before it is read.
inline constexpr std::uint64_t kMaxDocumentBytes = 96ull << 20;

// The whole of one of the evidence store's own files, a regular file of at most `limit` bytes
// (base::read_regular_file); throws base::Error "reading <path>: <reason>" ("larger than 96 MiB").
std::string read_file_bytes(const fs::path& path, std::uint64_t limit);
// Appends the whole content of `source` to `out`, in 64 KiB chunks.
void append_file(TempFile& out, const fs::path& source);
// The same from a file already open, read from its start (its reads throw
// base::CallerFileError).
void append_file(TempFile& out, const base::CallerFile& source);

// The whole file, of at most kMaxDocumentBytes, parsed as JSON.
record::Value read_json(const fs::path& path);
// Keys in ascending byte order, two-space indentation, no final line break.
void write_json(const fs::path& path, const record::Value& value);
// Creates (exclusively) or truncates, writes all bytes, forces them to disk, closes.
void write_file_synced(const fs::path& path, std::string_view bytes);
// Copies in 8 KiB chunks into a new file, forced to disk.
void copy_file_synced(const fs::path& source, const fs::path& destination);
void copy_file_synced(const base::CallerFile& source, const fs::path& destination);
// {"bytes", "path": name, "sha256"} of the file.
record::Value artifact_entry(const fs::path& path, const std::string& name);
// SHA-256 of the file as lower-case hex; throws base::Error naming the path.
std::string file_sha256(const fs::path& path);
std::string file_sha256(const base::CallerFile& file);

// True when `name` is one plain file name: no folder part, root, "." or "..".
bool is_plain_name(std::string_view name);

// Hyphenated lower-case UUID of a fresh random version 4 identifier.
std::string new_capture_id();
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fractional digits.
std::string now_rfc3339();

}  // namespace traceability
