/*
 * Turns presets into files and back, and keeps the folder rules that both directions share. A
 * write derives its path from the preset's own kind, source, vendor and id, while a scan goes by
 * folder and takes the fields from what each file holds. Error codes and the exceptions caught
 * around file access become ProfileError values, mostly with the path in the text. A scan gathers
 * everything before it returns, so its caller gets a full list or an error, never a partial one.
 */
#include "profile/presets/preset_files.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/read_file.hpp"

namespace profile::presets {
namespace fs = std::filesystem;
namespace {

// Presets are a few KiB, an embedded icon included; this is far above any the agent writes.
constexpr std::uint64_t kPresetFileLimit = 16ull << 20;

// This order is the order of kinds in a scan's result.
constexpr record::PresetKind kKinds[] = {record::PresetKind::Machine, record::PresetKind::Process,
                                         record::PresetKind::Filament,
                                         record::PresetKind::Extruder};

ProfileError io_error(const fs::path& path, const std::error_code& ec) {
  return ProfileError::io(path.string() + ": " + ec.message());
}

// Visits the .json files of one folder in listing order. A folder that does not exist (or whose
// metadata cannot be read) adds nothing.
std::expected<void, ProfileError> scan_folder(const fs::path& folder, bool include_deleted,
                                              std::vector<Preset>& out) {
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (ec || !fs::is_directory(st)) return {};
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error(folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(folder, ec));
    const fs::path& path = it->path();
    // Only the last suffix counts and case matters: "x.json.tmp" has the extension ".tmp", so
    // temporaries left by an interrupted write are passed over.
    if (path.extension() != ".json") continue;
    auto preset = read_preset_file(path);
    if (!preset) return std::unexpected(std::move(preset.error()));
    // The flag is known only after parsing, so a malformed file fails the scan whether or not
    // deleted presets are wanted.
    if (!include_deleted && preset->deleted_at) continue;
    out.push_back(std::move(*preset));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without running
  // its own check; without this one a cut-short listing would pass for a full one.
  if (ec) return std::unexpected(io_error(folder, ec));
  return {};
}

}  // namespace

std::string_view kind_folder(record::PresetKind kind) {
  switch (kind) {
    case record::PresetKind::Machine: return "machine";
    case record::PresetKind::Process: return "process";
    case record::PresetKind::Filament: return "filament";
    case record::PresetKind::Extruder: return "extruder";
  }
  return "machine";
}

std::expected<void, ProfileError> check_vendor_id(std::string_view vendor_id) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  if (vendor_id.empty() || vendor_id == "." || vendor_id == ".." ||
      vendor_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(
        ProfileError::path_traversal(std::string("vendor_id ") + std::string(vendor_id)));
  }
  return {};
}

std::expected<void, ProfileError> create_layout(const fs::path& root) {
  for (const char* sub : {"system", "user/machine", "user/process", "user/filament",
                          "user/extruder", "assets/presets", "snapshots", "suggestions"}) {
    std::error_code ec;
    fs::create_directories(root / sub, ec);
    if (ec) return std::unexpected(io_error(root / sub, ec));
  }
  return {};
}

std::expected<fs::path, ProfileError> preset_path(const fs::path& root, record::PresetKind kind,
                                                  record::PresetSource source,
                                                  const record::Uuid& id,
                                                  std::string_view vendor_id) {
  std::string file = id.to_string() + ".json";
  // A user path has no vendor part, so the vendor id is neither used nor checked here.
  if (source == record::PresetSource::User) return root / "user" / kind_folder(kind) / file;
  // This has to come before the join, since appending an absolute path with "/" would replace the
  // root altogether.
  if (auto ok = check_vendor_id(vendor_id); !ok) return std::unexpected(ok.error());
  return root / "system" / std::string(vendor_id) / kind_folder(kind) / file;
}

std::expected<void, ProfileError> write_json_atomic(const fs::path& root, const Preset& preset) {
  auto path = preset_path(root, preset.kind, preset.source, preset.id, preset.vendor_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // create_layout makes "system" but no vendor folders, so a vendor's first preset needs its
  // folder made here.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(io_error(path->parent_path(), ec));
  // The text is complete before any file is opened, so a preset that cannot be serialised leaves
  // the existing file untouched.
  auto text = record::write_text(preset, true);
  if (!text) return std::unexpected(ProfileError::json(text.error().text()));
  try {
    base::AtomicWriteOptions options;
    options.temp_extension = "json.tmp";
    base::write_file_atomic(*path, *text, options);
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::io(base::chain_text(e)));
  }
  return {};
}

std::expected<Preset, ProfileError> read_preset_file(const fs::path& path) {
  std::string bytes;
  try {
    bytes = base::read_regular_file(path, kPresetFileLimit);
  } catch (const std::system_error& e) {
    return std::unexpected(io_error(path, e.code()));
  }
  auto preset = requests::read_preset_text(bytes);
  if (!preset) {
    return std::unexpected(ProfileError::json(path.string() + ": " + preset.error().text()));
  }
  return std::move(*preset);
}

std::expected<std::vector<Preset>, ProfileError> scan_preset_files(
    const fs::path& root, std::optional<record::PresetKind> kind,
    std::optional<record::PresetSource> source, bool include_deleted) {
  std::vector<Preset> out;
  for (auto src : {record::PresetSource::System, record::PresetSource::User}) {
    if (source && *source != src) continue;
    // Kinds are the outer loop and vendors the inner one: with vendors A and B, the machine
    // presets of both come before the process presets of either. That is why the vendor listing is
    // opened again for each kind.
    for (auto k : kKinds) {
      // The filter chooses folders; the kind stored in a file is not compared with it.
      if (kind && *kind != k) continue;
      if (src == record::PresetSource::User) {
        auto r = scan_folder(root / "user" / kind_folder(k), include_deleted, out);
        if (!r) return std::unexpected(r.error());
        continue;
      }
      fs::path system = root / "system";
      std::error_code ec;
      if (!fs::is_directory(fs::status(system, ec)) || ec) continue;
      fs::directory_iterator it(system, ec);
      if (ec) return std::unexpected(io_error(system, ec));
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io_error(system, ec));
        // A separate code lets an entry that cannot be examined be skipped without disturbing the
        // one that tracks the listing itself.
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec || !fs::is_directory(st)) continue;
        auto r = scan_folder(it->path() / kind_folder(k), include_deleted, out);
        if (!r) return std::unexpected(r.error());
      }
      if (ec) return std::unexpected(io_error(system, ec));
    }
  }
  return out;
}

}  // namespace profile::presets
