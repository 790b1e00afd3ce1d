/*
 * Packs the profile root's system and user folders into zstd-compressed tars, puts them back, and
 * lists, finds and purges the folders that hold them. Writing goes from a directory walk through
 * sorted in-memory entries to tar bytes, compressed bytes and a file; reading runs the same path
 * backwards and checks the entries before a target is touched. Whole archives are held in memory
 * in both directions. Order and age come from the folder name, while the manifest inside tells
 * what a snapshot was taken for. A folder counts as complete once its ".partial" suffix is gone,
 * so the rename must come after its files are written.
 */
#include "profile/bundle/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include "base/atomic_file.hpp"
#include "profile/bundle/extract.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/libarchive.hpp"
#include "record/record.hpp"

namespace profile::bundle::snapshot {

namespace fs = std::filesystem;
using layout::io_error;

namespace {

// Written as the modification time of each entry, so the tar of unchanged content does not vary
// with file times. Another value would change the bytes of later archives.
constexpr std::int64_t kFixedTime = 1153704088;
// 1 GiB. read_archive passes it twice, as the limit for the compressed file and for the tar it
// expands to, because both are held whole in memory.
constexpr std::uint64_t kRestoreCap = 1ull << 30;
// Records whether settings_schema.json existed when the snapshot was taken.
constexpr const char* kCatalogFile = "settings_schema.json";
// An empty marker file. It lets restore_snapshot tell "there was no catalog then" (the current one
// is removed) from a snapshot holding neither file, where the current catalog stays.
constexpr const char* kNoCatalogFile = "settings_schema.absent";

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// One file or folder held in memory between disk and tar. The name is relative to the archived
// folder, with '/' between its parts; content stays empty for a folder.
struct TarEntry {
  std::string name;
  bool folder = false;
  std::string content;
};

// Builds the whole tar in memory: the write callback appends each block that libarchive hands
// over. Entries are written in the order given, so a caller that wants repeatable bytes sorts them
// first.
std::expected<std::string, BundleError> tar_of(const std::vector<TarEntry>& entries) {
  if (const auto& lib = libarchive::library(); !lib) {
    return std::unexpected(BundleError::io(lib.error()));
  }
  // Declared before the archive handle: locals are destroyed in reverse order, and freeing a
  // handle that an early return left open may still write into this string.
  std::string out;
  ArchivePtr a(libarchive::api().write_new(), libarchive::api().write_free);
  libarchive::api().write_set_format_pax_restricted(a.get());
  // A value of 1 pads the final block to a multiple of one byte, which is no padding. Without it
  // the tar would be filled up to libarchive's full block size.
  libarchive::api().write_set_bytes_in_last_block(a.get(), 1);
  libarchive::api().write_open(
      a.get(), &out, nullptr,
      [](struct archive*, void* s, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(s)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> h(libarchive::api().entry_new(),
                                                               libarchive::api().entry_free);
    libarchive::api().entry_set_pathname(h.get(), e.name.c_str());
    libarchive::api().entry_set_filetype(h.get(), e.folder ? AE_IFDIR : AE_IFREG);
    // The modes and owners found on disk are not recorded; with fixed values the tar depends on
    // names and contents alone.
    libarchive::api().entry_set_perm(h.get(), e.folder ? 0755 : 0644);
    libarchive::api().entry_set_mtime(h.get(), kFixedTime, 0);
    libarchive::api().entry_set_uid(h.get(), 0);
    libarchive::api().entry_set_gid(h.get(), 0);
    // Must be set before the header is written, since tar stores the size in front of the data.
    libarchive::api().entry_set_size(h.get(),
                                     e.folder ? 0 : static_cast<la_int64_t>(e.content.size()));
    // Stricter than reading: a mere warning on the header fails the snapshot here, whereas
    // entries_of carries on after one.
    if (libarchive::api().write_header(a.get(), h.get()) != ARCHIVE_OK ||
        (!e.folder &&
         libarchive::api().write_data(a.get(), e.content.data(), e.content.size()) < 0)) {
      return std::unexpected(BundleError::io(libarchive::api().error_string(a.get())));
    }
  }
  // Closing writes the end-of-archive blocks into the string, so it has to come before the return.
  // Done explicitly, its error can be reported; the handle's deleter would drop it.
  if (libarchive::api().write_close(a.get()) != ARCHIVE_OK) {
    return std::unexpected(BundleError::io(libarchive::api().error_string(a.get())));
  }
  return out;
}

// Reads and checks every entry before anything is written.
std::expected<std::vector<TarEntry>, BundleError> entries_of(std::string_view tar) {
  if (const auto& lib = libarchive::library(); !lib) {
    return std::unexpected(BundleError::io(lib.error()));
  }
  ArchivePtr a(libarchive::api().read_new(), libarchive::api().read_free);
  libarchive::api().read_support_format_tar(a.get());
  // libarchive reads straight from the caller's buffer, so the tar must outlive this handle. Names
  // and contents are copied into the entries, which may outlive both.
  if (libarchive::api().read_open_memory(a.get(), tar.data(), tar.size()) != ARCHIVE_OK) {
    return std::unexpected(BundleError::io(libarchive::api().error_string(a.get())));
  }
  std::vector<TarEntry> out;
  while (true) {
    archive_entry* e = nullptr;
    int rc = libarchive::api().read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // An entry that comes with a warning is still usable and is read on; any other code ends the
    // read with an error.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* msg = libarchive::api().error_string(a.get());
      return std::unexpected(BundleError::io(msg ? msg : "tar read failed"));
    }
    const char* raw = libarchive::api().entry_pathname(e);
    std::string name = raw ? raw : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // Archives packed as "tar -C dir ." name the folder itself "." and its entries "./x".
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    // The folder's own entry "./" has lost its slash by now and is skipped here, while
    // "./a/b.json" has become "a/b.json" and goes on.
    if (name == "." && libarchive::api().entry_filetype(e) == AE_IFDIR) continue;
    fs::path rel(name);
    // Tests the stripped name, the same text that unpack later joins to the target. An absolute
    // name has to go because joining one with fs::path's operator/ discards the left side, and the
    // file would land outside the target.
    bool bad = name.empty() || rel.is_absolute() || name.find('\\') != std::string::npos;
    for (const auto& part : rel) {
      if (part == ".." || part == ".") bad = true;
    }
    auto type = libarchive::api().entry_filetype(e);
    // A hard link can carry the type of a regular file, so the type test alone would let it
    // through.
    bool link = libarchive::api().entry_hardlink(e) != nullptr ||
                libarchive::api().entry_symlink(e) != nullptr;
    if (bad || link || (type != AE_IFREG && type != AE_IFDIR)) {
      return std::unexpected(BundleError::io("snapshot entry refused: " + name));
    }
    TarEntry entry{name, type == AE_IFDIR, {}};
    if (!entry.folder) {
      auto size = libarchive::api().entry_size(e);
      entry.content.resize(static_cast<std::size_t>(std::max<la_int64_t>(size, 0)));
      std::size_t got = 0;
      // One call may deliver less than was asked for, hence the loop; 0 means that the entry has
      // no more data.
      while (got < entry.content.size()) {
        auto n = libarchive::api().read_data(a.get(), entry.content.data() + got,
                                             entry.content.size() - got);
        if (n < 0) return std::unexpected(BundleError::io(libarchive::api().error_string(a.get())));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      // With 500 bytes declared and 300 delivered, the other 200 would be the zeros that resize
      // put there. The archive is refused instead of restoring such a file.
      if (got != entry.content.size()) return std::unexpected(BundleError::io("truncated " + name));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The reading path shared by restore_dir_archive and snapshot_vendor_files. It changes nothing on
// disk, which is what allows a restore to call it before deleting anything.
std::expected<std::vector<TarEntry>, BundleError> read_archive(const fs::path& archive) {
  auto packed = layout::read_file(archive, kRestoreCap);
  if (!packed) return std::unexpected(packed.error());
  auto tar = extract::decompress_zstd(*packed, kRestoreCap);
  if (!tar) {
    // A corrupt stream is already an I/O error with the decoder's text; only other kinds need
    // turning into one.
    if (tar.error().kind() == BundleError::Kind::Io) return std::unexpected(tar.error());
    return std::unexpected(BundleError::io(tar.error().text()));
  }
  return entries_of(*tar);
}

// Expects names that entries_of has passed, since it joins them to the target unchecked. Parent
// folders are made as needed, so folder entries may be missing or come late. The first error stops
// it, and what was written until then stays.
std::expected<void, BundleError> unpack(const std::vector<TarEntry>& entries,
                                        const fs::path& target) {
  std::error_code ec;
  for (const auto& e : entries) {
    fs::path p = target / fs::path(e.name);
    if (e.folder) {
      fs::create_directories(p, ec);
      if (ec) return std::unexpected(io_error(p, ec));
      continue;
    }
    fs::create_directories(p.parent_path(), ec);
    if (ec) return std::unexpected(io_error(p.parent_path(), ec));
    if (auto w = layout::write_file(p, e.content); !w) return w;
  }
  return {};
}

// An unreadable and a malformed manifest both give nullopt: list_snapshots still shows such a
// folder, and find_snapshot_for_version passes over it.
std::optional<requests::SnapshotManifest> read_manifest(const fs::path& folder) {
  auto text = layout::read_file(folder / "manifest.json");
  if (!text) return std::nullopt;
  auto m = record::from_text<requests::SnapshotManifest>(*text);
  if (!m) return std::nullopt;
  return *m;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Full paths in descending order. They share one parent, so this sorts by folder name, and it
// gives newest first because the names start with a stamp that must sort as text the way times do.
// A missing snapshots folder is an empty list, not an error.
std::expected<std::vector<fs::path>, BundleError> complete_folders(const fs::path& snapshots) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(snapshots, ec)) return out;
  for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so a link to a folder passes the first test and is dropped by
    // the second.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (ends_with(it->path().filename().string(), ".partial")) continue;
    out.push_back(it->path());
  }
  if (ec) return std::unexpected(io_error(snapshots, ec));
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace

// Flushes the folder's own entries, so that a rename or a new name in it survives a power loss;
// syncing a file does not cover its name. It is best effort: a failure is not reported and the
// caller goes on.
void sync_dir(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Symbolic links, temporary files and special files such as sockets are left out without an error,
// so a restored folder lacks them.
std::expected<void, BundleError> write_dir_archive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // A missing source is an error rather than an empty archive, because restoring an empty archive
  // would empty the target.
  if (!fs::is_directory(source, ec)) {
    return std::unexpected(BundleError::io("snapshot src missing: " + source.string()));
  }
  std::vector<TarEntry> entries;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = fs::relative(it->path(), source, ec).generic_string();
    // Leaves at once so that the test after the loop sees this error; the next call given ec would
    // clear it.
    if (ec) break;
    // Comes before the two type tests below, which follow links. The recursive iterator does not
    // descend into linked folders by default either.
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      // Folders get entries of their own so that empty ones come back on a restore.
      entries.push_back({name, true, {}});
    } else if (base::is_atomic_temp_name(it->path().filename().string())) {
      continue;  // a write in progress, renamed away at any moment, or a leftover
    } else if (it->is_regular_file(ec)) {
      auto bytes = layout::read_file(it->path());
      if (!bytes) return std::unexpected(bytes.error());
      entries.push_back({name, false, std::move(*bytes)});
    }
  }
  if (ec) return std::unexpected(io_error(source, ec));
  // The walk's order is unspecified. Sorting makes the tar repeatable and puts a folder before its
  // contents, "a" before "a/b".
  std::sort(entries.begin(), entries.end(),
            [](const TarEntry& a, const TarEntry& b) { return a.name < b.name; });
  auto tar = tar_of(entries);
  if (!tar) return std::unexpected(tar.error());
  // The worst-case size, so compression cannot run out of room; the string is cut to the real size
  // afterwards. Level 0 selects zstd's default level.
  std::string packed(ZSTD_compressBound(tar->size()), '\0');
  auto n = ZSTD_compress(packed.data(), packed.size(), tar->data(), tar->size(), 0);
  if (ZSTD_isError(n)) return std::unexpected(BundleError::io(ZSTD_getErrorName(n)));
  packed.resize(n);
  return layout::write_file(target, packed);
}

std::expected<requests::BundleSnapshot, BundleError> create_snapshot(
    const fs::path& root, const fs::path& snapshots, const requests::SnapshotManifest& manifest) {
  auto now = record::DateTime::now();
  std::string name = layout::stamp(now);
  fs::path partial = snapshots / (name + ".partial");
  fs::path final_path = snapshots / name;
  // Grouped in a lambda so that each failing step leaves through one place, which removes the
  // partial folder.
  auto steps = [&]() -> std::expected<void, BundleError> {
    std::error_code ec;
    fs::create_directories(partial, ec);
    if (ec) return std::unexpected(io_error(partial, ec));
    if (auto r = write_dir_archive(root / "system", partial / "system.tar.zst"); !r) return r;
    if (auto r = write_dir_archive(root / "user", partial / "user.tar.zst"); !r) return r;
    if (fs::exists(root / kCatalogFile, ec)) {
      auto catalog = layout::read_file(root / kCatalogFile);
      if (!catalog) return std::unexpected(catalog.error());
      if (auto r = layout::write_file(partial / kCatalogFile, *catalog); !r) return r;
    } else if (auto r = layout::write_file(partial / kNoCatalogFile, ""); !r) {
      return r;
    }
    if (auto r = layout::write_file(partial / "manifest.json", record::to_text(manifest, true)); !r)
      return r;
    // The folder's entries are flushed before the rename and the parent's after it, so a crash
    // should not leave a finished name whose files were never recorded.
    sync_dir(partial);
    fs::rename(partial, final_path, ec);
    if (ec) return std::unexpected(io_error(partial, ec));
    sync_dir(snapshots);
    return {};
  };
  // Nothing after the rename can fail, since sync_dir reports no error. On failure the files are
  // therefore still under the partial name, which is the one removed.
  if (auto r = steps(); !r) {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return std::unexpected(r.error());
  }
  return requests::BundleSnapshot{final_path, now, manifest};
}

std::expected<void, BundleError> restore_dir_archive(const fs::path& archive,
                                                     const fs::path& target) {
  // Must stay ahead of remove_all: an error here returns with the target untouched.
  auto entries = read_archive(archive);
  if (!entries) return std::unexpected(entries.error());
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(io_error(target, ec));
  return unpack(*entries, target);
}

std::expected<std::vector<requests::BundleSnapshot>, BundleError> list_snapshots(
    const fs::path& root) {
  auto folders = complete_folders(root / "snapshots");
  if (!folders) return std::unexpected(folders.error());
  std::vector<requests::BundleSnapshot> out;
  auto now = record::DateTime::now();
  for (const auto& f : *folders) out.push_back({f, now, read_manifest(f)});
  return out;
}

// Text that is not a single path part is turned down first; the rest must equal the name of a
// complete folder, so a ".partial" name gives false. A listing that fails also counts as not
// listed.
bool is_listed_snapshot(const fs::path& root, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return false;
  }
  auto folders = complete_folders(root / "snapshots");
  if (!folders) return false;
  return std::any_of(folders->begin(), folders->end(),
                     [&](const fs::path& p) { return p.filename() == name; });
}

std::expected<std::optional<fs::path>, BundleError> find_snapshot_for_version(
    const fs::path& snapshots, std::string_view vendor_id, std::string_view bundle_version) {
  auto folders = complete_folders(snapshots);  // newest first
  if (!folders) return std::unexpected(folders.error());
  for (const auto& f : *folders) {
    auto m = read_manifest(f);
    // The operation must match too, so snapshots taken for something else are passed over even
    // with the same vendor and version.
    if (m && m->op == "bundle_apply" && m->bundle_version == bundle_version &&
        m->vendor_id == vendor_id) {
      return std::optional<fs::path>(f);
    }
  }
  return std::optional<fs::path>();
}

// Goes in the order system, user, catalog. The first failure returns at once, and the parts
// restored before it stay restored.
std::expected<void, BundleError> restore_snapshot(const fs::path& root, const fs::path& snapshot,
                                                  bool with_catalog) {
  if (auto r = restore_dir_archive(snapshot / "system.tar.zst", root / "system"); !r) return r;
  if (auto r = restore_dir_archive(snapshot / "user.tar.zst", root / "user"); !r) return r;
  if (with_catalog) {
    std::error_code ec;
    if (fs::exists(snapshot / kCatalogFile, ec)) {
      auto catalog = layout::read_file(snapshot / kCatalogFile);
      if (!catalog) return std::unexpected(catalog.error());
      if (auto r = layout::write_file(root / kCatalogFile, *catalog); !r) return r;
    } else if (fs::exists(snapshot / kNoCatalogFile, ec)) {
      // Removing a file that does not exist sets no error, so the same snapshot can be restored
      // twice.
      fs::remove(root / kCatalogFile, ec);
      if (ec) return std::unexpected(io_error(root / kCatalogFile, ec));
    }
  }
  sync_dir(root);
  return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, BundleError> snapshot_vendor_files(
    const fs::path& archive, std::string_view vendor_id) {
  auto entries = read_archive(archive);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::pair<std::string, std::string>> out;
  // The slash keeps vendor "acme" from also matching "acme2/machine/x.json".
  std::string prefix = std::string(vendor_id) + "/";
  for (auto& e : *entries) {
    if (e.folder || e.name.rfind(prefix, 0) != 0) continue;
    std::string rest = e.name.substr(prefix.size());
    auto slash = rest.find('/');
    // Exactly one slash may remain. For "acme", "acme/machine/x.json" leaves "machine/x.json" and
    // is kept; "acme/x.json" has none left and "acme/machine/sub/x.json" has two, so both are
    // skipped.
    if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) continue;
    std::string kind = rest.substr(0, slash);
    if (kind != "machine" && kind != "process" && kind != "filament") continue;
    if (!ends_with(rest, ".json")) continue;
    out.emplace_back(std::move(rest), std::move(e.content));
  }
  return out;
}

// A snapshot goes when both hold: its place in the newest-first list is at or past keep_count, and
// its stamp is older than the cut-off. A folder that cannot be deleted is not counted and does not
// stop the run.
std::expected<std::uint64_t, BundleError> purge_snapshots(const fs::path& root,
                                                          std::uint64_t keep_count,
                                                          std::uint64_t older_than_days) {
  auto listed = list_snapshots(root);
  if (!listed) return std::unexpected(listed.error());
  auto now = record::DateTime::now();
  // Clamped: a cut-off before the epoch keeps everything.
  std::int64_t span = older_than_days > static_cast<std::uint64_t>(now.seconds) / 86400
                          ? now.seconds + 1
                          : static_cast<std::int64_t>(older_than_days) * 86400;
  // For 10 days the span is 864000 seconds. With more days than have passed since the epoch, the
  // span is now + 1 and the cut-off is second -1, which also avoids overflow in the
  // multiplication.
  record::DateTime cutoff{now.seconds - span, now.nanos};
  std::uint64_t removed = 0;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    if (i < keep_count) continue;
    const fs::path& folder = (*listed)[i].snapshot_path;
    std::string name = folder.filename().string();
    // The 13-character suffix is cut so that the rest can be parsed as a time.
    if (name.size() > 12 && ends_with(name, ".pre_rollback")) {
      name.resize(name.size() - std::string_view(".pre_rollback").size());
    }
    if (auto t = name.find('T'); t != std::string::npos) {
      // The stamp has '-' where a time has ':'. Replacing starts at the 'T' so that the date keeps
      // its dashes: "2026-01-01T08-30-00Z" becomes "2026-01-01T08:30:00Z".
      std::replace(name.begin() + static_cast<std::ptrdiff_t>(t), name.end(), '-', ':');
    }
    auto when = record::DateTime::parse_rfc3339(name);
    // A stamp equal to the cut-off is kept, as is a name that does not parse.
    if (!when || !(*when < cutoff)) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) ++removed;
  }
  return removed;
}

}  // namespace profile::bundle::snapshot
