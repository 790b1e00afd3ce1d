/*
 * Reads and stamps the comment header of a G-code file, and makes a private copy of a file that
 * carries a run marker. read_passport_markers and write_recording_identity both walk the header
 * through scan_header, each with a callback that picks out its own prefix.
 * build_recording_identity makes the JSON that write_recording_identity compares with a stamp
 * already there before it writes. snapshot_passport_gcode reads the marker, copies the file, reads
 * the marker again from the copy and then digests the copy. The file helpers report failure by
 * throwing base::Error, and the snapshot functions turn exceptions from these steps into
 * TraceabilityError values.
 */
#include "traceability/passport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/temp_dir.hpp"
#include "record/json.hpp"
#include "traceability/evidence_files.hpp"

namespace traceability {
namespace {

// Bounds what scan_header consumes, so a huge file of nothing but comments is not read to its end.
constexpr std::size_t kHeaderScanLimit = 8 * 1024 * 1024;
constexpr std::size_t kReadChunk = 8 * 1024;

// Calls `line` with each trimmed, non-empty header line until it answers false or the header
// ends. Throws base::Error on a read failure or a line that is not UTF-8.
void scan_header(const base::CallerFile& file, const std::function<bool(std::string_view)>& line) {
  const std::string& path = file.path();
  // Holds the bytes after the last line break seen, so a line or a UTF-8 character split across
  // two reads is judged whole.
  std::string pending;
  std::size_t consumed = 0;
  // One complete line: false once the header has ended or the caller is done.
  auto take = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Checked before the test for the header's end, so even the first command line, which ends the
    // header, must be valid UTF-8; the lines after it are not looked at.
    if (!base::is_valid_utf8(text)) {
      throw base::Error("reading " + path + ": stream did not contain valid UTF-8");
    }
    std::string_view trimmed = base::trim_white_space(text);
    if (trimmed.empty()) return true;
    if (trimmed.front() != ';') return false;
    return line(trimmed);
  };
  bool at_end = false;
  while (!at_end && consumed < kHeaderScanLimit) {
    const std::size_t want = std::min(kReadChunk, kHeaderScanLimit - consumed);
    std::string piece;
    try {
      piece = file.read_at(consumed, want);
    } catch (const base::CallerFileError& e) {
      throw base::Error("reading " + path + ": " + e.code().message());
    }
    if (piece.empty()) {
      at_end = true;
      break;
    }
    consumed += piece.size();
    pending.append(piece);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!take(std::string_view(pending).substr(start, nl - start))) return;
    }
    pending.erase(0, start);
  }
  // The last line of a file without a final line break; a line cut by the limit is not read.
  if (at_end && !pending.empty()) take(pending);
}

// The G-code is the caller's: a FIFO or a device there must fail, not hold the read.
base::CallerFile open_gcode(const std::filesystem::path& path) {
  try {
    return base::CallerFile::open(path);
  } catch (const base::CallerFileError& e) {
    throw base::Error("reading " + path.string() + ": " + e.code().message());
  }
}

// The limit counts code points, not bytes: with a limit of 80, eighty Cyrillic letters are kept
// whole though they take 160 bytes.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) base::next_code_point(text, i);
  return std::string(text.substr(0, i));
}

// The set already iterates in sorted order without repeats, so the same items give the same array
// whatever order the preparation listed them in. The stamp is later compared as text, which
// depends on this.
record::Value sorted_array(const std::set<std::string>& items) {
  record::Value out = record::Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Null when `v` is no object or lacks the key, so lookups can be chained with a test at each step.
// The pointer leads into `v` and must not outlive it.
const record::Value* member(const record::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

PassportMarkers read_passport_markers(const std::filesystem::path& path) {
  return read_passport_markers(open_gcode(path));
}

PassportMarkers read_passport_markers(const base::CallerFile& file) {
  PassportMarkers out;
  scan_header(file, [&](std::string_view line) {
    if (line.size() < kRunMarkerPrefix.size() || !line.starts_with(kRunMarkerPrefix)) return true;
    auto id = record::Uuid::parse(base::trim_white_space(line.substr(kRunMarkerPrefix.size())));
    if (!id) throw base::Error("Invalid print passport marker");
    // The scan goes on after the first marker in order to see this; a second marker is refused
    // even when it repeats the same run id.
    if (out.found) throw base::Error("Duplicate print passport marker");
    out.found = true;
    out.run_id = *id;
    return true;
  });
  return out;
}

// A number, a boolean or null gives nothing, as do an empty array and an object without "value".
// For example {"value":["  PLA  "]} is followed from object to array to string and comes back with
// its blanks; trimming is left to the caller.
std::optional<std::string> setting_text_value(const record::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    if (value.empty()) return std::nullopt;
    return setting_text_value(value.front());
  }
  if (value.is_object()) {
    auto it = value.find("value");
    if (it == value.end()) return std::nullopt;
    return setting_text_value(*it);
  }
  return std::nullopt;
}

// Missing or mistyped pieces of the preparation are skipped, so an empty object still gives an
// identity with three empty lists. Too many serials is the only error returned.
std::expected<record::Value, TraceabilityError> build_recording_identity(
    const record::Uuid& run_id, const record::Value& preparation) {
  std::set<std::string> serials;
  if (const auto* markings = member(preparation, "markings"); markings && markings->is_array()) {
    for (const auto& m : *markings) {
      if (const auto* s = member(m, "serial"); s && s->is_string())
        serials.insert(s->get<std::string>());
    }
  }
  // Counted after the set has dropped repeats: 1000 markings that name 500 different serials still
  // pass.
  if (serials.size() > kMaxIdentitySerials) {
    return std::unexpected(
        TraceabilityError::invalid_input("Too many serials for recording identity"));
  }
  std::set<std::string> materials;
  std::set<std::string> parts;
  if (const auto* settings = member(preparation, "settings")) {
    if (const auto* config = member(*settings, "resolved_config")) {
      if (const auto* filaments = member(*config, "filaments");
          filaments && filaments->is_array()) {
        for (const auto& f : *filaments) {
          const auto* type = member(f, "filament_type");
          if (!type) continue;
          auto text = setting_text_value(*type);
          if (!text) continue;
          // The view points into `text`, so it is used up within this pass of the loop. A type
          // made only of blanks is left out.
          std::string_view trimmed = base::trim_white_space(*text);
          if (trimmed.empty()) continue;
          materials.insert(cut_chars(trimmed, 80));
        }
      }
    }
    if (const auto* list = member(*settings, "parts"); list && list->is_array()) {
      for (const auto& p : *list) {
        if (const auto* name = member(p, "part_name"); name && name->is_string()) {
          // Unlike materials, part names are neither trimmed nor dropped when empty. Two names
          // that agree in their first 120 characters become one entry.
          parts.insert(cut_chars(name->get_ref<const std::string&>(), 120));
        }
      }
    }
  }
  record::Value identity = record::Value::object();
  identity["materials"] = sorted_array(materials);
  identity["parts"] = sorted_array(parts);
  identity["run_id"] = run_id.to_string();
  identity["serials"] = sorted_array(serials);
  identity["version"] = 1u;
  return identity;
}

void write_recording_identity(const std::filesystem::path& path, const record::Value& identity) {
  (void)write_recording_identity(std::make_shared<const base::CallerFile>(open_gcode(path)), path,
                                 identity, {});
}

std::shared_ptr<const base::CallerFile> write_recording_identity(
    std::shared_ptr<const base::CallerFile> file, const std::filesystem::path& path,
    const record::Value& identity, const std::filesystem::path& data_dir) {
  // This compact text is both what gets written and what an existing stamp is compared with, so a
  // change in how it is serialized would make files already stamped count as different. The size
  // limit covers the JSON alone, without prefix and line break.
  const std::string text = record::to_compact(identity);
  if (text.size() > kMaxIdentityBytes) throw base::Error("Recording identity too large");
  std::optional<std::string> stored;
  scan_header(*file, [&](std::string_view line) {
    if (line.size() < kIdentityPrefix.size() || !line.starts_with(kIdentityPrefix)) return true;
    if (stored) throw base::Error("Duplicate recording identity");
    // scan_header hands over trimmed lines, so a carriage return or blanks after the stored JSON
    // do not spoil the comparison.
    stored = std::string(line.substr(kIdentityPrefix.size()));
    return true;
  });
  // Stamping again with the same identity writes nothing and gives the caller's own file back, so
  // the call can be repeated.
  if (stored) {
    if (*stored == text) return file;
    throw base::Error("Recording identity is immutable");
  }

  // A bare file name has an empty parent path, which cannot be opened; "." stands for the current
  // folder.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  struct stat original {};
  // Asked of the open descriptor, not of the path, so the mode belongs to the same file whose
  // content is copied below.
  if (::fstat(file->fd(), &original) != 0) {
    throw base::Error("reading " + path.string() + ": " + std::strerror(errno));
  }
  // The folder is opened once and the stamped file made and renamed through it (/proc/self/fd/N
  // names the open folder itself), so a link on the way switched meanwhile cannot move the write
  // into another folder, and a folder of the agent's own is refused.
  UniqueFd open_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!open_folder) throw base::Error("opening " + folder.string() + ": " + std::strerror(errno));
  if (base::is_file_within(open_folder.get(), data_dir)) {
    throw base::Error(folder.string() + " lies in the agent's data folder");
  }
  TempFile temp = TempFile::create_at(open_folder.get(), folder);
  // The mask drops the file type bits. The mode is set before publish, so the name never leads to
  // a file that still has the temporary one's own mode.
  if (::fchmod(temp.fd(), original.st_mode & 07777) != 0) {
    throw base::Error("setting permissions of " + temp.path().string() + ": " +
                      std::strerror(errno));
  }
  // The stamp goes ahead of the whole original content, where scan_header meets it first on a
  // later call.
  temp.write_all(std::string(kIdentityPrefix) + text + "\n");
  append_file(temp, *file);
  // Opened before it is published, through its own descriptor (it may have no name yet):
  // whatever the name leads to later, this is the stamped file.
  auto stamped = std::make_shared<const base::CallerFile>(
      base::CallerFile::open("/proc/self/fd/" + std::to_string(temp.fd())));
  // Nothing at `path` changes before this call, so a failure in a step above leaves the original
  // there.
  temp.publish(path.filename());
  return stamped;
}

std::filesystem::path PassportSnapshot::path() const {
  return copy ? copy->path() : std::filesystem::path();
}

std::expected<std::optional<PassportSnapshot>, TraceabilityError> snapshot_passport_gcode(
    const std::filesystem::path& path, const std::optional<record::Uuid>& expected_run) {
  std::optional<base::CallerFile> file;
  try {
    file.emplace(open_gcode(path));
  } catch (const std::exception&) {
    return std::unexpected(TraceabilityError::invalid_input("Не удалось проверить паспорт файла"));
  }
  return snapshot_passport_gcode(*file, expected_run);
}

std::expected<std::optional<PassportSnapshot>, TraceabilityError> snapshot_passport_gcode(
    const base::CallerFile& file, const std::optional<record::Uuid>& expected_run) {
  PassportMarkers markers;
  try {
    markers = read_passport_markers(file);
  } catch (const std::exception&) {
    return std::unexpected(TraceabilityError::invalid_input("Не удалось проверить паспорт файла"));
  }
  // With a run expected, a missing marker counts as a mismatch. This test has to come before the
  // next one, which would answer the same file with an empty success.
  if (expected_run && (!markers.found || markers.run_id != *expected_run)) {
    return std::unexpected(
        TraceabilityError::invalid_input("Файл не содержит ожидаемый номер печати"));
  }
  if (!markers.found) return std::optional<PassportSnapshot>();

  // The copy lives in a submission folder of its own, which it holds while it is in use: what
  // a killed run left there is removed at the next start.
  struct HeldCopy {
    // Members are destroyed in reverse order, so the file goes before the folder that holds it;
    // the order of these two fields matters.
    platform::TempFolder folder;
    TempFile file;
  };
  std::shared_ptr<TempFile> copy;
  try {
    auto folder = platform::TempFolder::create();
    auto made = TempFile::create_in(folder.path(), "vantrel-passport-", ".gcode");
    auto held = std::make_shared<HeldCopy>(HeldCopy{std::move(folder), std::move(made)});
    // The aliasing constructor: the pointer leads to the file but shares ownership of `held`, so
    // the folder stays as long as anyone holds the copy.
    copy = std::shared_ptr<TempFile>(held, &held->file);
    append_file(*copy, file);
    // Writing ends here, before the copy is opened for reading and digested below.
    copy->sync_and_close();
  } catch (const std::exception& e) {
    return std::unexpected(TraceabilityError::internal(e.what()));
  }
  // The upload reads this descriptor of the copy, never its name again.
  std::shared_ptr<const base::CallerFile> opened;
  try {
    opened = std::make_shared<const base::CallerFile>(base::CallerFile::open(copy->path()));
    // The source may have been rewritten between the first scan and the copying, so the marker is
    // read again from the copy itself. The text "changed" is not shown to the user, because the
    // catch answers with its own message.
    auto again = read_passport_markers(*opened);
    if (!again.found || again.run_id != markers.run_id) throw base::Error("changed");
  } catch (const std::exception&) {
    return std::unexpected(TraceabilityError::invalid_input("Файл изменился при отправке"));
  }
  std::string digest;
  try {
    // Taken from the copy, not from the caller's file, so a later change to the source cannot make
    // the digest differ from the copied bytes.
    digest = file_sha256(copy->path());
  } catch (const std::exception& e) {
    return std::unexpected(TraceabilityError::internal(e.what()));
  }
  return std::optional<PassportSnapshot>(
      PassportSnapshot{std::move(digest), std::move(copy), markers.run_id, std::move(opened)});
}

}  // namespace traceability
