// The status of a sealed run and its export as one zstd-compressed tar file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "base/caller_destination.hpp"
#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "profile/libarchive.hpp"
#include "traceability/evidence.hpp"
#include "traceability/evidence_files.hpp"

namespace traceability {
namespace {

// Turns a failed library load into an exception carrying the loader's message.
const profile::libarchive::Library& libarchive_or_throw() {
  const auto& lib = profile::libarchive::library();
  if (!lib) throw base::Error(lib.error());
  return *lib;
}

// Owns the two libarchive handles of one export: `a` writes the archive, `disk` reads file
// metadata. The output descriptor belongs to someone else and must outlive this object, because
// the destructor may still write to it.
struct ArchiveWriter {
  // Members are initialised in order, so a library that did not load throws here, before the api()
  // call on the next line.
  archive* a = libarchive_or_throw().write_new();
  archive* disk = profile::libarchive::api().read_disk_new();
  // True between a successful write_open_fd and the explicit close; the destructor closes the
  // archive only in that state.
  bool opened = false;
  ~ArchiveWriter() {
    if (opened) profile::libarchive::api().write_close(a);
    profile::libarchive::api().write_free(a);
    profile::libarchive::api().read_free(disk);
  }
  [[noreturn]] void fail(const std::string& what) const {
    // The library may have no message for the handle, hence the fallback text.
    const char* text = profile::libarchive::api().error_string(a);
    throw base::Error(what + ": " + (text ? text : "archive error"));
  }
};

// One regular file under `name`, its header from the file's own metadata.
void append_file(ArchiveWriter& w, const fs::path& path, const std::string& name) {
  std::error_code open_error;
  UniqueFd fd(base::open_regular_file(path.c_str(), open_error));
  if (!fd && open_error == base::not_a_regular_file()) {
    throw base::Error("not a regular file: " + path.string());
  }
  if (!fd) throw base::Error("reading " + path.string() + ": " + open_error.message());
  // Taken from the descriptor and not the path, so size and metadata belong to the very file that
  // is read below.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw base::Error("reading " + path.string() + ": " + std::strerror(errno));
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
      profile::libarchive::api().entry_new(), profile::libarchive::api().entry_free);
  // The source path serves only to read metadata. The name stored in the archive is set separately
  // after that, so the location of the evidence folder stays out of it.
  profile::libarchive::api().entry_copy_sourcepath(entry.get(), path.c_str());
  if (profile::libarchive::api().read_disk_entry_from_file(w.disk, entry.get(), fd.get(), &st) !=
      ARCHIVE_OK) {
    throw base::Error("reading " + path.string() + ": " +
                      (profile::libarchive::api().error_string(w.disk)
                           ? profile::libarchive::api().error_string(w.disk)
                           : "metadata"));
  }
  profile::libarchive::api().entry_set_pathname(entry.get(), name.c_str());
  if (profile::libarchive::api().write_header(w.a, entry.get()) != ARCHIVE_OK)
    w.fail("writing " + name);
  char buffer[64 * 1024];
  // The header has already declared st_size bytes, so exactly that many must follow. With 150000
  // bytes, full reads take 65536, 65536 and 18928. Bytes added meanwhile are left out, and an
  // early end throws.
  la_int64_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::read(fd.get(), buffer,
                             static_cast<std::size_t>(std::min<la_int64_t>(left, sizeof buffer)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error("reading " + path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) throw base::Error("reading " + path.string() + ": file shrank while archived");
    if (profile::libarchive::api().write_data(w.a, buffer, static_cast<std::size_t>(n)) != n)
      w.fail("writing " + name);
    left -= n;
  }
  if (profile::libarchive::api().write_finish_entry(w.a) != ARCHIVE_OK) w.fail("writing " + name);
}

}  // namespace

// Reports whether the run has a sealed manifest, with its content. A status call that fails for
// whatever cause, not just a missing file, gives available = false, while a manifest that is
// present but unreadable throws from read_json.
record::Value evidence_status(const fs::path& root, const record::Uuid& run_id) {
  const fs::path manifest = root / "runs" / run_id.to_string() / "manifest.json";
  std::error_code ec;
  (void)fs::status(manifest, ec);
  record::Value out = record::Value::object();
  if (ec) {
    out["available"] = false;
    return out;
  }
  out["available"] = true;
  out["manifest"] = read_json(manifest);
  return out;
}

// Opens the destination's folder ahead of the export and returns failures as values, so the caller
// decides when to raise them. "/tmp/" is refused for lack of a file name; "/tmp/run.tar.zst"
// passes this check.
ExportDestination hold_export_destination(const std::string& destination) {
  const fs::path dest(destination);
  // A relative destination would land wherever the agent happens to run.
  if (!dest.is_absolute())
    return std::unexpected(std::string("export requires an absolute destination"));
  if (dest.parent_path().empty() || !dest.has_filename()) {
    return std::unexpected(std::string("export requires a parent directory"));
  }
  try {
    return std::make_shared<const base::CallerDestination>(base::CallerDestination::open(dest));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Packs the manifest and each artifact it lists into a temporary file beside the destination, then
// renames it. Artifacts are hashed again and compared with the manifest on the way. A mismatch or
// other error throws before the rename, so a file already at the destination stays as it was.
record::Value export_evidence(const fs::path& root, const fs::path& data_dir,
                              const record::Uuid& run_id, const ExportDestination& destination) {
  const fs::path run_folder = root / "runs" / run_id.to_string();
  const record::Value manifest = read_json(run_folder / "manifest.json");
  if (!destination) throw base::Error(destination.error());
  // The folder held since the call: the archive is made and renamed through it, so a link on
  // the way swapped meanwhile cannot move it elsewhere. Published by a rename, a link named as
  // the destination is replaced, not followed: only the folder decides where the archive lands.
  const base::CallerDestination& folder = **destination;
  // The data folder holds the evidence and the agent's own files (agent.db among them): an
  // export never replaces any of them, whatever mount point or link the path reaches them by.
  if (folder.lies_within(root) || folder.lies_within(data_dir)) {
    throw base::Error("cannot overwrite archived evidence");
  }

  // Created through the held descriptor; the path given here only names the folder in messages.
  TempFile temp = TempFile::create_at(folder.folder_fd(), folder.path().parent_path());
  {
    // The inner scope ends the writer before temp.publish closes the descriptor. On an exception,
    // too, the writer goes first, while the file is still open.
    ArchiveWriter w;
    if (profile::libarchive::api().write_add_filter_zstd(w.a) != ARCHIVE_OK) w.fail("zstd");
    // The option is addressed to the zstd filter by name, so the filter has to be added before it.
    if (profile::libarchive::api().write_set_filter_option(w.a, "zstd", "compression-level", "3") !=
        ARCHIVE_OK) {
      w.fail("zstd level");
    }
    if (profile::libarchive::api().write_set_format_gnutar(w.a) != ARCHIVE_OK) w.fail("tar format");
    profile::libarchive::api().read_disk_set_standard_lookup(w.disk);
    if (profile::libarchive::api().write_open_fd(w.a, temp.fd()) != ARCHIVE_OK)
      w.fail("opening " + temp.path().string());
    w.opened = true;
    append_file(w, run_folder / "manifest.json", "manifest.json");
    auto artifacts = manifest.is_object() ? manifest.find("artifacts") : manifest.end();
    if (!manifest.is_object() || artifacts == manifest.end() || !artifacts->is_array()) {
      throw base::Error("missing artifacts");
    }
    for (const auto& artifact : *artifacts) {
      auto path = artifact.is_object() ? artifact.find("path") : artifact.end();
      if (!artifact.is_object() || path == artifact.end() || !path->is_string()) {
        throw base::Error("missing artifact path");
      }
      const std::string name = path->get<std::string>();
      // The name comes from the manifest and is joined to the run folder: "../x" or "a/b" would
      // lead out of it or below it.
      if (!is_plain_name(name)) throw base::Error("invalid artifact path");
      record::Value entry = artifact_entry(run_folder / name, name);
      // An entry without a sha256 counts as corrupted, the same as one that differs.
      auto sha = artifact.find("sha256");
      if (sha == artifact.end() || *sha != entry["sha256"]) {
        throw base::Error("archive artifact is corrupted");
      }
      append_file(w, run_folder / name, name);
    }
    // Cleared before the close, so that the destructor does not close a second time if fail
    // throws. The result is checked because the end of the archive and the last compressed data
    // are written only here.
    w.opened = false;
    if (profile::libarchive::api().write_close(w.a) != ARCHIVE_OK) w.fail("finishing the archive");
  }
  // A bare file name, because a TempFile made by create_at renames within its held folder.
  temp.publish(folder.path().filename());
  record::Value out = record::Value::object();
  out["path"] = folder.path().string();
  return out;
}

}  // namespace traceability
