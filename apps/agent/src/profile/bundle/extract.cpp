/*
 * Turns a compressed bundle into files on disk plus an archive of the same members in canonical
 * form. The whole stream is first decompressed in memory under a cap, then libarchive walks the
 * tar, and each member passes checks of type, name and size before its content is read and
 * written. One flush follows the last member, and only then is the canonical archive built from
 * the copies kept in memory. A refusal by a bundle rule is TarballInvalid, while a failure to
 * read, decode or write is Io.
 */
#include "profile/bundle/extract.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>
#include <zstd.h>

#include "profile/bundle/content_archive.hpp"
#include "profile/libarchive.hpp"

namespace profile::bundle::extract {

namespace fs = std::filesystem;

namespace {

// Built once on first use and kept for the life of the process, so no static destructor can take
// it away from a late caller. Hex letters must be lower case, the third UUID group starts with 4
// and the fourth with 8, 9, a or b: `469f-a165` fits, `369f-a165` does not.
const RE2& allow_list() {
  static const RE2* re = [] {
    auto* r = new RE2(
        "^(index\\.json|settings_schema\\.json|(machine|process|filament)/"
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json)$");
    if (!r->ok()) {
      std::fprintf(stderr, "static regex compiles\n");
      std::abort();
    }
    return r;
  }();
  return *re;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// The destination is a fresh staging folder that nothing reads until the bundle row is
// recorded, so members are written in place and flushed to disk together at the end (see
// flush_all): one flush per member made a 500-preset bundle take seconds.
std::expected<void, BundleError> write_member(const fs::path& target, const std::string& bytes) {
  // O_TRUNC makes a repeated member name replace the earlier content instead of leaving its tail
  // behind a shorter one.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(BundleError::io(target.string() + ": " + std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write may take only part of the bytes, and a signal may interrupt it before it takes any;
    // the loop resumes from `done` in both cases.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close can overwrite errno, so the cause is saved first.
      int saved = errno;
      ::close(fd);
      return std::unexpected(BundleError::io(target.string() + ": " + std::strerror(saved)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(BundleError::io(target.string() + ": " + std::strerror(errno)));
  }
  return {};
}

// Everything written to the staging folder's file system reaches the disk before the bundle row
// that points at it is recorded.
std::expected<void, BundleError> flush_all(const fs::path& dest) {
  // syncfs needs an open descriptor on the file system, and the staging folder itself serves; the
  // call flushes that whole file system, not just this folder.
  int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(BundleError::io(dest.string() + ": " + std::strerror(errno)));
  int rc = ::syncfs(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(BundleError::io(dest.string() + ": " + std::strerror(saved)));
  return {};
}

}  // namespace

// The whole name has to match: `./index.json` is refused even though it would land on the same
// file as `index.json`.
bool allow_listed(std::string_view name) { return RE2::FullMatch(name, allow_list()); }

std::expected<std::string, BundleError> decompress_zstd(std::string_view in, std::uint64_t cap) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(),
                                                                &ZSTD_freeDStream);
  if (!ds) return std::unexpected(BundleError::io("zstd: out of memory"));
  ZSTD_initDStream(ds.get());
  std::string out;
  std::vector<char> chunk(65'536);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t last = 1;  // nonzero until a frame has ended
  while (true) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &output, &input);
    if (ZSTD_isError(last)) return std::unexpected(BundleError::io(ZSTD_getErrorName(last)));
    // Tested before the append, so `out` never grows past the cap however far the input expands;
    // at most one 65,536-byte chunk is decoded beyond it.
    if (out.size() + output.pos > cap) {
      return std::unexpected(
          BundleError::tarball_invalid("decompression cap " + num(cap) + " exceeded"));
    }
    out.append(chunk.data(), output.pos);
    // Done once all input is consumed and the decoder has nothing buffered left.
    if (input.pos == input.size && output.pos < output.size) break;
  }
  if (last != 0) return std::unexpected(BundleError::io("zstd: truncated stream"));
  return out;
}

std::expected<ExtractedBundle, BundleError> extract_bundle(std::string_view archive,
                                                           const fs::path& dest,
                                                           const ExtractLimits& limits) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(BundleError::io(dest.string() + ": " + ec.message()));
  auto tar = decompress_zstd(archive, limits.total_cap);
  if (!tar) return std::unexpected(tar.error());

  if (const auto& lib = libarchive::library(); !lib) {
    return std::unexpected(BundleError::io(lib.error()));
  }
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(libarchive::api().read_new(),
                                                                  libarchive::api().read_free);
  libarchive::api().read_support_format_tar(a.get());
  if (libarchive::api().read_open_memory(a.get(), tar->data(), tar->size()) != ARCHIVE_OK) {
    return std::unexpected(BundleError::io(libarchive::api().error_string(a.get())));
  }
  ExtractedBundle out;
  std::vector<ArchiveEntry> members;
  std::uint64_t sum = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = libarchive::api().read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* msg = libarchive::api().error_string(a.get());
      return std::unexpected(BundleError::io(msg ? msg : "tar read failed"));
    }
    const char* raw = libarchive::api().entry_pathname(entry);
    std::string path = raw ? raw : "";
    // A hard link is stored as a regular-typed header that names another member.
    if (libarchive::api().entry_filetype(entry) != AE_IFREG ||
        libarchive::api().entry_hardlink(entry) != nullptr ||
        libarchive::api().entry_symlink(entry) != nullptr) {
      return std::unexpected(BundleError::tarball_invalid("non-regular entry: " + path));
    }
    const char* utf8 = libarchive::api().entry_pathname_utf8(entry);
    if (utf8 == nullptr) {
      return std::unexpected(BundleError::tarball_invalid("path is not valid UTF-8: " + path));
    }
    std::string name = utf8;
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
      return std::unexpected(BundleError::tarball_invalid("bad chars in path: " + name));
    }
    if (!allow_listed(name)) {
      return std::unexpected(BundleError::tarball_invalid("path not allow-listed: " + name));
    }
    // A negative size would turn into a huge number in the unsigned cast below.
    if (!libarchive::api().entry_size_is_set(entry) || libarchive::api().entry_size(entry) < 0) {
      return std::unexpected(BundleError::io("unreadable size of " + name));
    }
    auto size = static_cast<std::uint64_t>(libarchive::api().entry_size(entry));
    if (size > limits.per_file_cap) {
      return std::unexpected(BundleError::tarball_invalid(
          "file " + name + " size " + num(size) + " > per-file cap " + num(limits.per_file_cap)));
    }
    // Catches wrap-around, which matters when a caller sets caps near the 64-bit limit: a wrapped
    // sum would look small and pass the total cap.
    if (sum + size < sum) return std::unexpected(BundleError::tarball_invalid("size overflow"));
    sum += size;
    if (sum > limits.total_cap) {
      return std::unexpected(BundleError::tarball_invalid("total size " + num(sum) +
                                                          " > total cap " + num(limits.total_cap)));
    }
    // Allocated after the size checks, so a header cannot claim more memory than the per-file cap
    // allows.
    std::string content(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      auto n = libarchive::api().read_data(a.get(), content.data() + got, size - got);
      if (n < 0) return std::unexpected(BundleError::io(libarchive::api().error_string(a.get())));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != size) return std::unexpected(BundleError::io("member " + name + " is truncated"));
    // The join relies on the allow-list check above: an absolute name would replace `dest`
    // altogether, and `..` would climb out of it.
    fs::path target = dest / fs::path(name);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(BundleError::io(target.string() + ": " + ec.message()));
    if (auto w = write_member(target, content); !w) return std::unexpected(w.error());
    // The map keeps one entry per name, while `members` keeps duplicates. It is filled first
    // because the next line moves `name` away.
    out.files[name] = target;
    members.push_back({std::move(name), std::move(content)});
  }
  if (auto s = flush_all(dest); !s) return std::unexpected(s.error());
  // Built from the members in memory rather than from the received tar, so the sender's
  // compression and tar headers do not carry over into the result.
  auto canonical = write_tar(members);
  if (!canonical) return std::unexpected(canonical.error());
  out.content_archive = std::move(*canonical);
  return out;
}

}  // namespace profile::bundle::extract
