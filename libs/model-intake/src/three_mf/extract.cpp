// The 3MF extraction driver: recognise a package of our own slicer, reuse an earlier result of
// the same package, or read the package, write its objects and then the manifest.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"
#include "fd_reader.hpp"
#include "hash.hpp"
#include "json_text.hpp"
#include "model_intake/text.hpp"
#include "model_intake/three_mf.hpp"
#include "text_internal.hpp"
#include "three_mf/model_xml.hpp"
#include "three_mf/output.hpp"
#include "zip_reader.hpp"

namespace model_intake::three_mf {
namespace fs = std::filesystem;

namespace {

// Only the name of this entry matters: extract_3mf looks it up through find_entry, so it matches
// in any ASCII letter case, and its contents are not read.
constexpr std::string_view kVersionMarker = "Vantrel/version.json";
// Sizes of a binary STL: an 80-byte header plus a 4-byte count, then 50 bytes a triangle.
// try_reuse counts a stored object of 5 triangles as 84 + 250 = 334 bytes.
constexpr uint64_t kStlHeaderBytes = 84;
constexpr uint64_t kStlRecordBytes = 50;
// Model parts from this size on are read on several threads; below it the threads cost more
// than they save.
constexpr uint64_t kSplitFrom = uint64_t{4} << 20;

// Finds an entry by exact name, or else by a scan that folds ASCII letter case. An exact match
// wins over other spellings, and among those the lowest index wins. The returned name is the
// archive's own spelling, which the callers put into their messages.
std::optional<std::pair<uint64_t, std::string>> find_entry(const ZipArchive& zip,
                                                           std::string_view name) {
  if (auto i = zip.locate_exact(name)) return std::pair{*i, std::string(name)};
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (uint64_t i = 0; i < zip.size(); ++i) {
    const std::string entry = zip.raw_name(i);
    // ASCII folding keeps the length, so names of another length cannot match. The test also keeps
    // name[k] in range below.
    if (entry.size() != name.size() || !base::is_valid_utf8(entry)) continue;
    bool eq = true;
    for (size_t k = 0; k < entry.size() && eq; ++k) eq = lower(entry[k]) == lower(name[k]);
    if (eq) return std::pair{i, entry};
  }
  return std::nullopt;
}

// An entry read whole into memory under `max_entry_bytes`; nothing when it is absent.
std::expected<std::optional<std::string>, std::string> read_entry_limited(
    const ZipArchive& zip, std::string_view name, const IntakeLimits& limits) {
  const auto found = find_entry(zip, name);
  if (!found) return std::nullopt;
  auto file = zip.open(found->first);
  if (!file)
    return std::unexpected(fmt::format("3MF entry {}: {}", found->second, file.error().message));
  std::string data;
  // One byte past the limit is enough to tell an entry at the limit from one over it: with a limit
  // of 10, at most 11 bytes are read, and 11 means refusal. Without the UINT64_MAX case the sum
  // would wrap to 0 and nothing would be read.
  const uint64_t cap =
      limits.max_entry_bytes == UINT64_MAX ? UINT64_MAX : limits.max_entry_bytes + 1;
  char buf[8192];
  while (data.size() < cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, cap - data.size()));
    auto n = file->read(buf, want);
    if (!n)
      return std::unexpected(fmt::format("3MF entry {}: {}", found->second, n.error().message));
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (data.size() > limits.max_entry_bytes) {
    return std::unexpected(
        fmt::format("3MF entry {} is larger than {} bytes", found->second, limits.max_entry_bytes));
  }
  return data;
}

// Reads the root model part, then each part its components and build items lead to, and last the
// two settings files, both into pkg.config. A failure in any of them fails the package.
std::expected<ThreeMfPackage, std::string> open_package(const ZipArchive& zip,
                                                        const IntakeLimits& limits) {
  ThreeMfPackage pkg;
  // Stands when there is no relationships entry or when it names no model part.
  pkg.root_part = "3D/3dmodel.model";
  auto rels = read_entry_limited(zip, "_rels/.rels", limits);
  if (!rels) return std::unexpected(rels.error());
  if (*rels) {
    auto target = model_part_target(**rels);
    if (!target) return std::unexpected(target.error());
    if (*target) pkg.root_part = **target;
  }
  // The limit holds for the parts together: many parts each under it would take the memory one
  // part is kept from taking.
  ModelElements model{.limit = limits.max_mesh_elements};
  // Paths still to be read. One may be queued many times, so the `contains` test below reads it
  // once and also ends parts that refer to each other in a circle.
  std::vector<std::string> work{pkg.root_part};
  while (!work.empty()) {
    std::string path = std::move(work.back());
    work.pop_back();
    if (pkg.parts.contains(path)) continue;
    const auto found = find_entry(zip, path);
    if (!found) return std::unexpected("3MF has no model part " + path);
    auto file = zip.open(found->first);
    if (!file)
      return std::unexpected(fmt::format("3MF entry {}: {}", found->second, file.error().message));
    // Captures `file` by reference: when the archive entry is opened again after a failed split
    // reading, this same reader goes on with the new stream from its start.
    const auto source = [&](char* out, size_t n) -> std::expected<size_t, std::string> {
      auto r = file->read(out, n);
      if (!r) return std::unexpected(r.error().message);
      return *r;
    };
    std::optional<ModelPart> split;
    // When the size cannot be told, the part takes the one-pass reading, as a small one does.
    if (const auto info = zip.info(found->first); info && info->size >= kSplitFrom) {
      split = parse_model_xml_split(source, limits.max_mesh_elements, {}, &model);
      if (!split) {
        // Read again in one pass: its failure text is the one to report.
        file = zip.open(found->first);
        if (!file) {
          return std::unexpected(
              fmt::format("3MF entry {}: {}", found->second, file.error().message));
        }
      }
    }
    auto part = split ? std::expected<ModelPart, std::string>(std::move(*split))
                      : parse_model_xml(source, limits.max_mesh_elements, &model);
    if (!part) return std::unexpected(fmt::format("{}: {}", found->second, part.error()));
    // References are written from the package root, entry names without the leading slash:
    // "/3D/other.model" becomes "3D/other.model".
    const auto strip = [](std::string_view p) {
      while (p.starts_with('/')) p.remove_prefix(1);
      return std::string(p);
    };
    for (const auto& [id, obj] : part->objects) {
      for (const auto& c : obj.components) {
        if (c.path) work.push_back(strip(*c.path));
      }
    }
    for (const auto& item : part->items) {
      if (item.path) work.push_back(strip(*item.path));
    }
    // Comes after the loops above because it moves both `path` and `part` away. The key is the
    // path as it was referred to, not the archive's spelling.
    pkg.parts.emplace(std::move(path), std::move(*part));
  }
  auto settings = read_entry_limited(zip, "Metadata/model_settings.config", limits);
  if (!settings) return std::unexpected(settings.error());
  if (*settings) {
    if (auto r = read_model_settings(**settings, pkg.config); !r) return std::unexpected(r.error());
  }
  auto slic3r = read_entry_limited(zip, "Metadata/Slic3r_PE_model.config", limits);
  if (!slic3r) return std::unexpected(slic3r.error());
  if (*slic3r) {
    if (auto r = read_slic3r_model_config(**slic3r, pkg.config); !r)
      return std::unexpected(r.error());
  }
  return pkg;
}

// Author settings are optional: an entry that cannot be read, is over the size limit or is not a
// JSON object gives nothing here, and the extraction goes on without them.
std::optional<AuthorSettings> read_author_settings(const ThreeMfPackage& pkg, const ZipArchive& zip,
                                                   const IntakeLimits& limits) {
  auto entry = read_entry_limited(zip, "Metadata/project_settings.config", limits);
  if (!entry) return std::nullopt;
  std::map<std::string, std::string> process;
  // An absent entry does not end the search: `process` stays empty, and the package itself may
  // still yield per-object settings or plates.
  if (*entry) {
    auto doc = json::parse(**entry);
    if (!doc || doc->kind != json::Value::Kind::Object) return std::nullopt;
    // Each value is flattened to one string: "0.2" stays as it is, ["0.4", "0.4"] gives its first
    // item 0.4, and the rest, such as 3 or [1, "a"], becomes compact JSON text.
    for (const auto& [key, value] : doc->members) {
      std::string text;
      if (value.kind == json::Value::Kind::String) {
        text = value.text;
      } else if (value.kind == json::Value::Kind::Array && !value.items.empty() &&
                 value.items[0].kind == json::Value::Kind::String) {
        text = value.items[0].text;
      } else {
        text = json::compact(value);
      }
      process[key] = std::move(text);
    }
  }
  AuthorSettings s = build_author_settings(process, pkg);
  // With nothing in any of the three, the manifest gets no author record instead of an empty one.
  if (s.process.empty() && s.per_object.empty() && s.plates.empty()) return std::nullopt;
  return s;
}

// A size that cannot be read counts as 0, so the byte totals leave that file out and the call does
// not fail.
uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The stored files of an earlier extraction must lie in this key folder: the manifest is read
// back from disk, and its paths are handed on to be read.
bool inside_folder(const std::string& path, const std::string& folder) {
  // The added slash keeps a sibling folder whose name merely starts the same, such as "ab12x"
  // beside "ab12", from passing.
  if (!path.starts_with(folder + "/")) return false;
  // A ".." could climb back out of the folder. A trailing slash shows up as an empty last
  // component and is refused too.
  for (const auto& part : fs::path(path.substr(folder.size() + 1))) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

// An earlier extraction of the same package, when its manifest reads and its files are there.
std::optional<std::expected<ThreeMfOutcome, ThreeMfError>> try_reuse(const fs::path& key_folder,
                                                                     const fs::path& manifest_path,
                                                                     const IntakeLimits& limits) {
  // Three answers are possible: nullopt means the caller must extract afresh, an inner error means
  // the stored result exceeds this call's limits and is final, and an outcome is the stored
  // result.
  UniqueFd fd(::open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  FdReader in(fd.get());
  char buf[8192];
  for (;;) {
    auto n = in.read_some(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(buf, *n);
  }
  auto manifest = manifest_from_json(text);
  // Must be the number extract_3mf writes below; a manifest of another format counts as no earlier
  // extraction.
  if (!manifest || manifest->format != 4) return std::nullopt;
  const std::string folder = text::path_text(key_folder);
  uint64_t triangles = 0;
  uint64_t bytes = 0;
  for (const auto& o : manifest->objects) {
    // Comes before the path is used for a file lookup.
    if (!inside_folder(o.stl_path, folder)) return std::nullopt;
    std::error_code ec;
    const auto st = fs::status(o.stl_path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    triangles += o.triangle_count;
    bytes += kStlHeaderBytes + kStlRecordBytes * o.triangle_count;
  }
  bytes += file_size_or_zero(manifest_path);
  // The limits are those of the present call, which may be lower than when the files were written.
  // The order of the three tests decides which error is reported when several are exceeded.
  if (manifest->objects.size() > limits.max_parts) {
    return std::unexpected(
        ThreeMfError{ThreeMfError::TooManyParts{limits.max_parts, manifest->objects.size()}});
  }
  if (triangles > limits.max_triangles) {
    return std::unexpected(
        ThreeMfError{ThreeMfError::TooManyTriangles{limits.max_triangles, triangles}});
  }
  if (bytes > limits.max_bytes) {
    return std::unexpected(ThreeMfError{ThreeMfError::TooManyBytes{limits.max_bytes, bytes}});
  }
  return ThreeMfOutcome{ThreeMfOutcome::Extracted{std::move(*manifest), bytes}};
}

}  // namespace

std::string ThreeMfError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Message>) return v.text;
        if constexpr (std::is_same_v<T, TooManyTriangles>)
          return fmt::format("the 3MF holds {} triangles, more than the limit of {}", v.found,
                             v.limit);
        if constexpr (std::is_same_v<T, TooManyParts>)
          return fmt::format("the 3MF holds {} objects, more than the limit of {}", v.found,
                             v.limit);
        if constexpr (std::is_same_v<T, TooManyBytes>)
          return fmt::format("the 3MF needs {} bytes, more than the limit of {}", v.found, v.limit);
      },
      value);
}

std::expected<ThreeMfOutcome, ThreeMfError> extract_3mf(const fs::path& package,
                                                        const fs::path& output_dir,
                                                        const IntakeLimits& limits) {
  // `fd` is held here for the whole call, as OpenedFile carries just the number. A failed open is
  // not handled here: the other overload turns the error into its message.
  std::error_code open_error;
  UniqueFd fd = open_regular_file(package.c_str(), open_error);
  return extract_3mf(OpenedFile{fd.get(), open_error, package}, output_dir, limits);
}

std::expected<ThreeMfOutcome, ThreeMfError> extract_3mf(const OpenedFile& file,
                                                        const fs::path& output_dir,
                                                        const IntakeLimits& limits) {
  const auto message = [](std::string text) {
    return std::unexpected(ThreeMfError::message(std::move(text)));
  };
  const fs::path& package = file.path;
  if (file.fd < 0) return message(fmt::format("{}: {}", package.string(), file.error.message()));
  {
    auto zip = ZipArchive::open_fd(file.fd);
    if (!zip) {
      return message(
          fmt::format("{}: not a 3MF (ZIP) file: {}", package.string(), zip.error().message));
    }
    // Tested before hashing and before any output, so a package with the marker is kept whole even
    // when its model part is broken, and no folder is made for it.
    if (find_entry(*zip, kVersionMarker)) return ThreeMfOutcome{ThreeMfOutcome::KeptWhole{}};
  }
  auto hash = sha256_hex(file.fd);
  if (!hash) return message(fmt::format("{}: {}", package.string(), hash.error().message()));
  // The folder depends on the content alone: 16 hex digits are the first 64 bits of the hash. A
  // renamed copy lands in the same folder, a changed package in another.
  const fs::path key_folder = output_dir / hash->substr(0, 16);
  const fs::path manifest_path = key_folder / "manifest.json";
  if (auto reused = try_reuse(key_folder, manifest_path, limits)) return std::move(*reused);

  auto zip = ZipArchive::open_fd(file.fd);
  if (!zip) return message(fmt::format("{}: {}", package.string(), zip.error().message));
  auto pkg = open_package(*zip, limits);
  if (!pkg) return message(std::move(pkg.error()));
  auto author = read_author_settings(*pkg, *zip, limits);
  // Why the author settings are read before the objects are written: the length of their JSON plus
  // 256 goes to write_objects as `reserve`.
  const uint64_t reserve = author_settings_json(author).size() + 256;
  const std::string base_name = text::sanitize_stem(package);
  auto written = write_objects(*pkg, key_folder, base_name, limits, reserve);
  if (!written) return std::unexpected(std::move(written.error()));

  // The manifest is written after the STL files. try_reuse takes it as the sign of an earlier
  // extraction, so it must not be there before the files it lists.
  Manifest manifest;
  manifest.format = 4;
  manifest.objects = std::move(written->objects);
  manifest.dropped_negative_volumes = written->dropped_negative_volumes;
  manifest.author = std::move(author);
  auto placed =
      write_atomically(manifest_path, [&](std::FILE* out) -> std::expected<void, std::string> {
        const auto json_text = manifest_to_json(manifest);
        if (!json_text) return std::unexpected(json_text.error());
        if (std::fwrite(json_text->data(), 1, json_text->size(), out) != json_text->size()) {
          return std::unexpected(std::strerror(errno));
        }
        return {};
      });
  if (!placed) return message(std::move(placed.error()));
  // Same sum as in try_reuse, STL bytes plus manifest, so a first and a repeated call report the
  // same figure.
  const uint64_t bytes = written->stl_bytes + file_size_or_zero(manifest_path);
  return ThreeMfOutcome{ThreeMfOutcome::Extracted{std::move(manifest), bytes}};
}

}  // namespace model_intake::three_mf
