/*
 * Builds files and folders under temporary names, moves them into place with one rename, and
 * supplies the copy, hash and JSON helpers used around that. A TempFile or TempFolder owns its
 * entry on disk while armed: publish disarms it once the rename has succeeded, and a destructor
 * that finds it armed deletes what is there. TempFile::publish flushes the content before the
 * rename, whereas a TempFolder relies on its files having been flushed when they were written.
 * Copying and appending share one chunk loop, with an overload for a path and one for a file
 * already open.
 */
#include "traceability/evidence_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/read_file.hpp"
#include "endpoint/build_info.hpp"
#include "record/datetime.hpp"
#include "record/json.hpp"
#include "record/uuid.hpp"

namespace traceability {
namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Bounds the retries when a random name is already taken; other errors are not retried.
constexpr int kNameAttempts = 64;

[[noreturn]] void throw_errno(const std::string& context, int err) {
  throw base::Error(context + ": " + std::strerror(err));
}

// write may take fewer bytes than offered, so the written part is cut off the front and the rest
// is offered again. A signal that interrupts the call just repeats it.
void write_fd_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("writing " + path.string(), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_fd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) throw_errno("flushing " + path.string(), errno);
}

}  // namespace

std::string random_temp_name(std::string_view prefix, std::string_view suffix) {
  std::uint8_t bytes[6];
  base::random_bytes(bytes);
  std::string name(prefix);
  // The remainder keeps the index within the 62 characters: 61 gives "9", 62 wraps to "A" and 255
  // gives "H". Names may repeat, which is why the callers create exclusively and retry.
  for (std::uint8_t b : bytes) name.push_back(kNameAlphabet[b % kNameAlphabet.size()]);
  name.append(suffix);
  return name;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Only a taken name leads to another try; a missing folder or lacking permission throws at once.
// `folder_` stays unset, so publish and remove work by path.
TempFile TempFile::create_in(const fs::path& folder, std::string_view prefix,
                             std::string_view suffix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path path = folder / random_temp_name(prefix, suffix);
    // Exclusive and without following a link: a name someone planted is never written to.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(std::move(path), UniqueFd(fd));
    if (errno != EEXIST) throw_errno("creating " + path.string(), errno);
  }
  throw base::Error("creating a temporary file in " + folder.string() + ": no free name");
}

TempFile TempFile::create_at(int folder_fd, const fs::path& shown) {
  // The handle gets its own duplicate, so it can still rename or remove after the caller has
  // closed the original. Close-on-exec keeps it out of programs started meanwhile.
  UniqueFd folder(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!folder) throw_errno("creating a temporary file in " + shown.string(), errno);
  // Beside a caller's destination no start looks for leftovers: the file has no name until it
  // is whole, where the file system allows.
  if (const int fd = base::open_nameless_at(folder.get(), 0600); fd >= 0) {
    // The random name is chosen now but exists nowhere on disk until publish gives it to the file.
    TempFile out(shown / random_temp_name(), UniqueFd(fd));
    out.folder_ = std::move(folder);
    out.nameless_ = true;
    return out;
  }
  // Reached when no nameless file could be opened: an ordinary exclusive creation through the same
  // folder descriptor.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = random_temp_name();
    const int fd = ::openat(folder.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TempFile out(shown / name, UniqueFd(fd));
      out.folder_ = std::move(folder);
      return out;
    }
    if (errno != EEXIST) throw_errno("creating " + (shown / name).string(), errno);
  }
  throw base::Error("creating a temporary file in " + shown.string() + ": no free name");
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::move(o.fd_)),
      folder_(std::move(o.folder_)),
      armed_(o.armed_),
      nameless_(o.nameless_) {
  // Only one handle may delete the file, so the source gives up that duty.
  o.armed_ = false;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file this handle held so far is deleted first, unless it was already published.
    remove();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    folder_ = std::move(o.folder_);
    armed_ = o.armed_;
    nameless_ = o.nameless_;
    o.armed_ = false;
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::write_all(std::string_view bytes) { write_fd_all(fd_.get(), bytes, path_); }

void TempFile::sync_and_close() {
  // Makes a second call harmless, so publish works whether or not the caller has already closed
  // the file.
  if (!fd_) return;
  sync_fd(fd_.get(), path_);
  fd_ = UniqueFd();
}

// Flushes, closes and renames, in that order, so the target never names content that was not
// flushed. The handle stays armed until the rename succeeds; if it fails, the temporary name is
// deleted by the destructor and an existing target is untouched.
void TempFile::publish(const fs::path& target) {
  // The name is given through the descriptor, so this has to happen before sync_and_close.
  if (nameless_ && fd_) {
    sync_fd(fd_.get(), path_);
    // Named here only to be renamed: the name is the handle's to remove if the rename fails.
    if (base::name_nameless_at(fd_.get(), folder_.get(), path_.filename().c_str()) != 0) {
      throw_errno("naming " + path_.string(), errno);
    }
    // From here a name exists on disk, and remove() must unlink it should a later step throw.
    nameless_ = false;
  }
  sync_and_close();
  if (folder_) {
    // Both names are resolved against the held folder, so it does not matter where its path leads
    // by now.
    if (::renameat(folder_.get(), path_.filename().c_str(), folder_.get(), target.c_str()) != 0) {
      throw_errno("renaming " + path_.string() + " to " + (path_.parent_path() / target).string(),
                  errno);
    }
    armed_ = false;
    return;
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    throw_errno("renaming " + path_.string() + " to " + target.string(), errno);
  }
  armed_ = false;
}

// Closes first, which alone frees a file without a name, then unlinks by folder descriptor or by
// path. Errors are ignored, and a second call does nothing because the handle is disarmed.
void TempFile::remove() noexcept {
  fd_ = UniqueFd();
  if (nameless_) {
    // Closing it was all: it never had a name.
  } else if (armed_ && folder_) {
    ::unlinkat(folder_.get(), path_.filename().c_str(), 0);
  } else if (armed_ && !path_.empty()) {
    ::unlink(path_.c_str());
  }
  armed_ = false;
}

TempFolder TempFolder::create_in(const fs::path& parent) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path path = parent / random_temp_name();
    // mkdir fails on an existing name, links included, so the folder is new and empty.
    if (::mkdir(path.c_str(), 0700) == 0) return TempFolder(std::move(path));
    if (errno != EEXIST) throw_errno("creating " + path.string(), errno);
  }
  throw base::Error("creating a temporary folder in " + parent.string() + ": no free name");
}

TempFolder::TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)), armed_(o.armed_) {
  o.armed_ = false;
}

TempFolder::~TempFolder() {
  if (!armed_) return;
  // A failed removal is ignored here, since an exception leaving a destructor would end the
  // program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Does not flush anything: the files inside must already be on disk, as write_json and
// copy_file_synced leave them. The rename fails if the target is a folder that is not empty.
void TempFolder::publish(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    throw_errno("renaming " + path_.string() + " to " + target.string(), errno);
  }
  armed_ = false;
}

// Calls `chunk` with each piece of the file, in order.
static void for_each_file_chunk(const fs::path& path,
                                const std::function<void(std::string_view)>& chunk) {
  // Callers' G-code passes here too: a FIFO or a device must fail, not hold the read.
  std::error_code open_error;
  const int fd = base::open_regular_file(path.c_str(), open_error);
  if (fd < 0) throw base::Error("reading " + path.string() + ": " + open_error.message());
  // Closes the descriptor also when `chunk` throws.
  UniqueFd owner(fd);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("reading " + path.string(), errno);
    }
    if (n == 0) break;
    // The view points into a buffer that the next read overwrites, so `chunk` must not keep it.
    chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// The same over a file already open, from its start; pread leaves its offset to other readers.
static void for_each_file_chunk(const base::CallerFile& file,
                                const std::function<void(std::string_view)>& chunk) {
  constexpr std::size_t kChunk = 64 * 1024;
  // Advances by what was really returned, so a short piece does not end the loop; only an empty
  // one does. For 100000 bytes in full pieces that is 65536, then 34464, then nothing.
  for (std::uint64_t offset = 0;;) {
    const std::string piece = file.read_at(offset, kChunk);
    if (piece.empty()) break;
    chunk(piece);
    offset += piece.size();
  }
}

// Translates the reader's system_error into base::Error with the path; other exceptions pass
// through unchanged.
std::string read_file_bytes(const fs::path& path, std::uint64_t limit) {
  try {
    return base::read_regular_file(path, limit);
  } catch (const std::system_error& e) {
    throw base::Error("reading " + path.string() + ": " + e.code().message());
  }
}

void append_file(TempFile& out, const fs::path& source) {
  for_each_file_chunk(source, [&](std::string_view piece) { out.write_all(piece); });
}

void append_file(TempFile& out, const base::CallerFile& source) {
  for_each_file_chunk(source, [&](std::string_view piece) { out.write_all(piece); });
}

record::Value read_json(const fs::path& path) {
  auto value = record::parse(read_file_bytes(path, kMaxDocumentBytes));
  if (!value) throw base::Error("parsing " + path.string() + ": " + value.error().text());
  return std::move(*value);
}

void write_json(const fs::path& path, const record::Value& value) {
  write_file_synced(path, record::to_indented(value));
}

// Writes straight to the final name and replaces an existing file's content, so a failure can
// leave a partial file. That suits paths inside a TempFolder not yet published. A link as the last
// part of the path makes the open fail.
void write_file_synced(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("creating " + path.string(), errno);
  UniqueFd owner(fd);
  write_fd_all(fd, bytes, path);
  sync_fd(fd, path);
}

namespace {

// `Source` is a path or an open caller's file: whatever for_each_file_chunk reads.
template <class Source>
void copy_synced(const Source& source, const fs::path& destination) {
  // The destination is opened before the source is read, so a source that fails leaves an empty or
  // partial file behind for the caller to clear.
  const int out =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) throw_errno("creating " + destination.string(), errno);
  UniqueFd out_owner(out);
  for_each_file_chunk(source,
                      [&](std::string_view piece) { write_fd_all(out, piece, destination); });
  sync_fd(out, destination);
}

}  // namespace

void copy_file_synced(const fs::path& source, const fs::path& destination) {
  copy_synced(source, destination);
}

void copy_file_synced(const base::CallerFile& source, const fs::path& destination) {
  copy_synced(source, destination);
}

std::string file_sha256(const fs::path& path) {
  auto digest = endpoint::sha256_file_hex(path);
  if (!digest) throw base::Error("hashing " + path.string() + ": " + digest.error().message());
  return std::move(*digest);
}

// Hashes through the open descriptor; the path serves only the message.
std::string file_sha256(const base::CallerFile& file) {
  auto digest = endpoint::sha256_fd_hex(file.fd());
  if (!digest) throw base::Error("hashing " + file.path() + ": " + digest.error().message());
  return std::move(*digest);
}

// Describes a file by its size, its hash and the given `name`, not the path it was read from.
// Entries made in a temporary folder therefore stay valid after the folder is renamed, and the
// export can recompute them for comparison.
record::Value artifact_entry(const fs::path& path, const std::string& name) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw base::Error("reading " + path.string() + ": " + ec.message());
  record::Value entry = record::Value::object();
  entry["bytes"] = static_cast<std::uint64_t>(size);
  entry["path"] = name;
  entry["sha256"] = file_sha256(path);
  return entry;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL byte is refused because the system calls would stop at it and open a shorter name than
  // the one checked.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string new_capture_id() { return record::Uuid::v4().to_string(); }

std::string now_rfc3339() {
  return record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
}

}  // namespace traceability
