/*
 * Unpacks the model files of a ZIP archive into a folder named by the archive's SHA-256, all or
 * nothing. A first pass picks the model entries, probes their headers and turns their names into
 * cleaned relative paths, writing nothing to disk. A second pass inflates the picked entries into
 * a staging folder beside the target, holding the limits against the bytes really read. One rename
 * then publishes the folder; on a failure before it, StagingDir deletes what was written.
 */
#include "model_intake/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "fd_reader.hpp"
#include "hash.hpp"
#include "model_intake/text.hpp"
#include "text_internal.hpp"
#include "zip_reader.hpp"

namespace model_intake::archive {
namespace fs = std::filesystem;

namespace {

// Sets apart extractions of the same archive within one process; the process id in the folder name
// does so between processes.
std::atomic<uint64_t> g_staging_counter{0};

constexpr size_t kCopyBuffer = 65536;
constexpr uint64_t kMinAllowance = 1048575;

// Must run directly after the failed call, before anything else can change errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

IntakeError from_reader(const ZipError& e) {
  if (e.io) return IntakeError::Io{*e.io, e.message};
  return IntakeError::zip(e.message);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The components of an entry name split by the Windows rules; nothing when the name has a
// drive or UNC prefix, a root or a ".." anywhere.
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return std::nullopt;  // drive letter
  }
  if (!name.empty() && is_sep(name[0])) return std::nullopt;  // root, UNC or verbatim prefix
  std::vector<std::string> parts;
  size_t i = 0;
  // Equality is let in so that an empty name, or one ending in a separator, gives a last empty
  // part, which is dropped below; i = j + 1 then passes the size and ends the loop.
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && !is_sep(name[j])) ++j;
    const std::string_view part = name.substr(i, j - i);
    // Only an exact ".." refuses the name. Lookalikes such as ". .. ." pass here and are left to
    // sanitize_component.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

std::string_view last_component(std::string_view name) {
  const auto p = name.find_last_of("/\\");
  return p == std::string_view::npos ? name : name.substr(p + 1);
}

// A cleaned relative path stays inside its folder: no empty, "." or ".." component, no
// separator inside a component.
bool stays_inside(const std::vector<std::string>& parts) {
  if (parts.empty()) return false;
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos ||
        p.find('\0') != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Owns the staging folder: an early return deletes it with its contents unless persist() was
// called. Build it only after mkdir has succeeded, or it could delete a folder that another
// extraction made.
class StagingDir {
 public:
  explicit StagingDir(fs::path p) : path_(std::move(p)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    if (!persisted_) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }
  void persist() { persisted_ = true; }

 private:
  fs::path path_;
  bool persisted_ = false;
};

struct Selected {
  uint64_t index;
  fs::path rel;
};

// Creates the output file, adding " (n)" before the extension while the name is taken.
IntakeResult<std::pair<UniqueFd, fs::path>> create_unique(const fs::path& staging,
                                                          const fs::path& rel) {
  const fs::path folder = rel.parent_path();
  const std::string name = rel.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension: ".part" is all stem and becomes ".part (2)".
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot + 1) : std::string();
  for (uint64_t n = 1;; ++n) {
    const fs::path candidate = n == 1 ? rel
                                      : folder / (has_ext ? fmt::format("{} ({}).{}", stem, n, ext)
                                                          : fmt::format("{} ({})", stem, n));
    const fs::path full = staging / candidate;
    // O_EXCL makes the test for a taken name and the creation one step, so no existing file is
    // opened or overwritten. EEXIST tries the next number, as in "part.stl", "part (2).stl", "part
    // (3).stl"; another error ends the loop.
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{UniqueFd(fd), candidate};
    if (errno != EEXIST) return std::unexpected(IntakeError::io_at(full, errno_code()));
  }
}

}  // namespace

IntakeResult<std::vector<fs::path>> extract_zip(const fs::path& zip_path, const fs::path& dest,
                                                const ArchiveLimits& limits) {
  std::error_code open_error;
  // fd keeps ownership and must outlive the call below. A failed open travels in open_error and is
  // reported there.
  UniqueFd fd = open_regular_file(zip_path.c_str(), open_error);
  return extract_zip(OpenedFile{fd.get(), open_error, zip_path}, dest, limits);
}

IntakeResult<std::vector<fs::path>> extract_zip(const OpenedFile& file, const fs::path& dest,
                                                const ArchiveLimits& limits) {
  const fs::path& zip_path = file.path;
  if (file.fd < 0) return std::unexpected(IntakeError::io_at(zip_path, file.error));
  auto hash = sha256_hex(file.fd);
  if (!hash) return std::unexpected(IntakeError::io_at(zip_path, hash.error()));
  auto zip = ZipArchive::open_fd(file.fd);
  if (!zip) return std::unexpected(from_reader(zip.error()));
  if (zip->size() > limits.max_entries) {
    return std::unexpected(IntakeError::limit("archive entries", limits.max_entries));
  }

  std::vector<Selected> selected;
  for (uint64_t i = 0; i < zip->size(); ++i) {
    const std::string raw = zip->raw_name(i);
    const std::string name = base::is_valid_utf8(raw) ? raw : text::decode_cp437(raw);
    const auto kind = ModelKind::from_path(fs::path(std::string(last_component(name))));
    // Skipped before the header probe, so a damaged header of a text file or a nested ZIP does not
    // fail the extraction.
    if (!kind || *kind == ModelKind::Zip) continue;
    // Reads the local header: a damaged model entry fails the whole extraction up front.
    // libzip reads the local header lazily, on the first read of the entry's data.
    {
      auto raw_open = zip->open(i, /*raw=*/true);
      if (!raw_open) return std::unexpected(from_reader(raw_open.error()));
      char probe;
      if (auto r = raw_open->read(&probe, 1); !r) return std::unexpected(from_reader(r.error()));
    }
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    auto info = zip->info(i);
    if (!info) return std::unexpected(from_reader(info.error()));
    // Both bits of 0xA000 must be set: a link has them, while the 0x8000 of a regular file has
    // only one and goes on.
    if (info->unix_mode && (*info->unix_mode & 0xA000) == 0xA000) continue;  // symbolic link
    if (name.find('\0') != std::string::npos) continue;
    auto parts = entry_components(name);
    if (!parts || parts->empty()) continue;
    // Tested on the names as stored, since cleaning can strip the leading dot that marks
    // "._x.stl".
    if (parts->front() == "__MACOSX" || parts->back().starts_with("._")) continue;
    std::vector<std::string> cleaned;
    for (const auto& p : *parts) cleaned.push_back(text::sanitize_component(p));
    if (!stays_inside(cleaned)) continue;
    fs::path rel;
    for (const auto& c : cleaned) rel /= c;
    selected.push_back({i, std::move(rel)});
  }
  if (selected.empty()) return std::vector<fs::path>{};

  const fs::path archive_folder = dest / hash->substr(0, 16);
  {
    const std::error_code ec = base::try_create_directories(dest, 0700);
    if (ec) return std::unexpected(IntakeError::io_at(dest, ec));
  }
  const uint64_t n = g_staging_counter.fetch_add(1);
  // Staging lies in dest itself, so the final rename stays within one folder and publishes all
  // files in a single step.
  const fs::path staging_path =
      dest / fmt::format("{}.{}-{}.partial", hash->substr(0, 16), ::getpid(), n);
  if (::mkdir(staging_path.c_str(), 0700) != 0) {
    return std::unexpected(IntakeError::io_at(staging_path, errno_code()));
  }
  StagingDir staging(staging_path);

  std::vector<fs::path> written;
  std::vector<char> buf(kCopyBuffer);
  uint64_t total = 0;
  for (const auto& entry : selected) {
    auto file = zip->open(entry.index);
    if (!file) return std::unexpected(from_reader(file.error()));
    const fs::path parent = staging.path() / entry.rel.parent_path();
    {
      const std::error_code ec = base::try_create_directories(parent, 0700);
      if (ec) return std::unexpected(IntakeError::io_at(parent, ec));
    }
    auto out = create_unique(staging.path(), entry.rel);
    if (!out) return std::unexpected(out.error());
    auto info = zip->info(entry.index);
    if (!info) return std::unexpected(from_reader(info.error()));
    const uint64_t compressed = info->compressed_size == 0 ? 1 : info->compressed_size;
    bool ratio_on = true;
    uint64_t allowance = 0;
    // The product would wrap around, so the ratio check is switched off for this entry; the test
    // for zero guards the division.
    if (limits.max_ratio != 0 &&
        compressed > std::numeric_limits<uint64_t>::max() / limits.max_ratio) {
      ratio_on = false;
    } else {
      allowance = compressed * limits.max_ratio;
      // With a ratio of 200, 10 packed bytes give 2,000, raised to 1,048,575; 10,000 packed bytes
      // give 2,000,000, kept as it is.
      if (allowance < 1048576) allowance = kMinAllowance;
    }
    uint64_t w = 0;
    for (;;) {
      auto r = file->read(buf.data(), buf.size());
      if (!r) {
        return std::unexpected(
            IntakeError::zip(fmt::format("{}: {}", text::path_text(entry.rel), r.error().message)));
      }
      if (*r == 0) break;
      // Counts inflated bytes as they arrive, so the limits do not rest on the size the archive
      // declares. The checks come before write_all, so the block that breaks a limit never reaches
      // the disk.
      w += *r;
      if (w > limits.max_entry_bytes) {
        return std::unexpected(IntakeError::limit("entry size", limits.max_entry_bytes));
      }
      // Saturates instead of wrapping, so a huge sum cannot pass as a small one.
      const uint64_t sum = total > std::numeric_limits<uint64_t>::max() - w
                               ? std::numeric_limits<uint64_t>::max()
                               : total + w;
      if (sum > limits.max_total_bytes) {
        return std::unexpected(IntakeError::limit("total size", limits.max_total_bytes));
      }
      if (ratio_on && w > allowance) {
        return std::unexpected(IntakeError::limit("compression ratio", limits.max_ratio));
      }
      if (auto ok = write_all(out->first.get(), buf.data(), *r); !ok) {
        return std::unexpected(IntakeError::io(ok.error()));
      }
    }
    out->first.reset();
    written.push_back(std::move(out->second));
    total += w;
  }

  // Fails when archive_folder already holds files, as after an earlier run. That folder is then
  // kept, the staging copy is deleted on return, and the result points into the kept one.
  if (::rename(staging.path().c_str(), archive_folder.c_str()) == 0) {
    staging.persist();
  } else {
    // Saved first, since symlink_status may change errno.
    const std::error_code ec = errno_code();
    std::error_code ignored;
    // symlink_status does not follow links, so a link in the folder's place is an error even when
    // it leads to a folder.
    if (!fs::is_directory(fs::symlink_status(archive_folder, ignored))) {
      return std::unexpected(IntakeError::io_at(archive_folder, ec));
    }
  }
  std::sort(written.begin(), written.end());
  std::vector<fs::path> result;
  result.reserve(written.size());
  for (const auto& rel : written) result.push_back(archive_folder / rel);
  return result;
}

}  // namespace model_intake::archive
