/*
 * Writes each printable build item that has triangles to a binary STL file of its own, in a folder
 * numbered by the item's position. write_objects expands an item's components twice, first to
 * count triangles and then to write them, so that the caller's limits are tested before any folder
 * is made. The count goes into the STL header up front, and the writer refuses to finish if a
 * different number arrives. A writer must be used in the order begin, push_triangle, finish, and
 * its bounding box grows with the triangles pushed.
 */
#include "three_mf/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "fd_reader.hpp"
#include "fresh_memory.hpp"
#include "model_intake/text.hpp"
#include "text_internal.hpp"

namespace model_intake::three_mf {
namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Sums stop at the largest value instead of wrapping, so a huge total still compares as over its
// limit.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  // Testing a for zero first keeps the division defined.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
    return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// STL stores little-endian 32-bit floats. Narrowing happens only here, so normals and the box are
// computed in double.
void put_f32(char* p, double d) {
  uint32_t u = std::bit_cast<uint32_t>(static_cast<float>(d));
  if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
  std::memcpy(p, &u, 4);
}

// Call it directly after the failing call, before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

constexpr size_t kStlBufferBytes = size_t{1} << 20;
constexpr uint64_t kStartWritebackBytes = uint64_t{8} << 20;

// Both ends are inclusive, so the pair 2, 4 covers triangles 2, 3 and 4. Ranges may overlap or be
// unsorted, and a null pointer excludes nothing.
bool excluded_index(uint64_t i, const Ranges* excluded) {
  if (!excluded) return false;
  for (const auto& [first, last] : *excluded) {
    if (first <= i && i <= last) return true;
  }
  return false;
}

}  // namespace

// Resets all counters and the box but keeps the buffer, so a writer can be started again. Only the
// buffer is filled here: 80 header bytes padded with zeros, then the triangle count at offset 80.
// The count must be known now, because it is not changed later.
std::expected<void, std::string> StlWriter::begin(std::FILE* out, uint32_t count) {
  out_ = out;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kStlBufferBytes);
  char* head = buffer_.get();
  std::memset(head, 0, 84);
  std::memcpy(head, kStlHeader, sizeof kStlHeader - 1);
  uint32_t n = count;
  if constexpr (std::endian::native == std::endian::big) n = __builtin_bswap32(n);
  std::memcpy(head + 80, &n, 4);
  used_ = 84;
  file_bytes_ = flushed_to_disk_ = 0;
  promised_ = count;
  written_ = 0;
  // Reversed infinities let the first corner set both ends of the box; with no triangles they stay
  // as they are.
  min_.fill(std::numeric_limits<double>::infinity());
  max_.fill(-std::numeric_limits<double>::infinity());
  return {};
}

// Writes to the descriptor beneath the stream, hence the flush first: it keeps earlier stream
// output ahead of the buffer.
std::expected<void, std::string> StlWriter::drain() {
  // Whatever the stream holds goes first; it holds nothing unless a caller wrote through it.
  if (std::fflush(out_) != 0) return std::unexpected(errno_text());
  const int fd = ::fileno(out_);
  if (auto written = write_all(fd, buffer_.get(), used_); !written) {
    return std::unexpected(written.error().message());
  }
  file_bytes_ += used_;
  used_ = 0;
  // Start writing the pages out now, so that the sync before the file is renamed into place
  // has less left to wait for. Only a hint: a failure shows in that sync.
  if (file_bytes_ - flushed_to_disk_ >= kStartWritebackBytes) {
    ::sync_file_range(fd, static_cast<off_t>(flushed_to_disk_),
                      static_cast<off_t>(file_bytes_ - flushed_to_disk_), SYNC_FILE_RANGE_WRITE);
    // Moves on even if the hint failed, so each range is announced once. Records are not split, so
    // a full buffer holds slightly less than 1 MiB, and when only full buffers are drained the
    // first hint comes with the ninth.
    flushed_to_disk_ = file_bytes_;
  }
  return {};
}

// Appends one record of 50 bytes: the normal and three corners at 12 bytes each, then two zero
// bytes. The buffer is drained first if a whole record no longer fits.
std::expected<void, std::string> StlWriter::push_triangle(const std::array<double, 3>& a,
                                                          const std::array<double, 3>& b,
                                                          const std::array<double, 3>& c) {
  if (used_ + 50 > kStlBufferBytes) {
    if (auto r = drain(); !r) return r;
  }
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  // The cross product follows the corner order: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1). Swapping
  // two corners would turn the normal round.
  double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const double len2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  if (len2 > 0) {
    const double len = std::sqrt(len2);
    for (double& x : n) x /= len;
  } else {
    n[0] = n[1] = n[2] = 0;  // degenerate, or a product that is not a number
  }
  char* rec = buffer_.get() + used_;
  for (int k = 0; k < 3; ++k) {
    put_f32(rec + 4 * k, n[k]);
    put_f32(rec + 12 + 4 * k, a[k]);
    put_f32(rec + 24 + 4 * k, b[k]);
    put_f32(rec + 36 + 4 * k, c[k]);
  }
  rec[48] = rec[49] = 0;
  used_ += 50;
  // The box covers only corners of triangles that were written, in double before rounding to
  // float. The two comparisons are separate because the first corner has to set both minimum and
  // maximum.
  for (const auto* p : {&a, &b, &c}) {
    for (int k = 0; k < 3; ++k) {
      const double x = (*p)[k];
      if (std::isnan(x)) continue;
      if (x < min_[k]) min_[k] = x;
      if (x > max_[k]) max_[k] = x;
    }
  }
  ++written_;
  return {};
}

// Fails on a wrong count, since the header may already be on disk, and otherwise writes out what
// is left in the buffer. It does not close the stream.
std::expected<std::pair<std::array<double, 3>, std::array<double, 3>>, std::string>
StlWriter::finish() {
  if (written_ != promised_) {
    return std::unexpected(
        fmt::format("STL header promised {} triangles, {} written", promised_, written_));
  }
  if (auto r = drain(); !r) return std::unexpected(r.error());
  return std::pair{min_, max_};
}

std::optional<std::string> emit_mesh(StlWriter& writer, double unit_scale, const Mesh& mesh,
                                     const Transform& m, const Ranges* excluded) {
  std::vector<std::array<double, 3>> placed;
  // One placed point per vertex in the same order, so triangle indices apply unchanged. They are
  // not checked here and must already lie within the mesh.
  reserve_fresh(placed, mesh.vertices.size());
  for (const auto& v : mesh.vertices) {
    const double x = v[0], y = v[1], z = v[2];
    std::array<double, 3> p{};
    // The last three numbers of the transform are the translation, and the unit scale comes after
    // it, so the shift is scaled too. With scale 2, shift 1 and 25.4 for inches, x = 1 becomes (2
    // + 1) * 25.4 = 76.2.
    for (int k = 0; k < 3; ++k)
      p[k] = (((m[k] * x + m[3 + k] * y) + m[6 + k] * z) + m[9 + k]) * unit_scale;
    placed.push_back(p);
  }
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  // A negative determinant means a reflection, which reverses the winding; swapping the last two
  // corners below keeps the normals pointing outwards.
  const bool mirrors = det < 0;
  for (size_t i = 0; i < mesh.triangles.size(); ++i) {
    if (excluded_index(i, excluded)) continue;
    const auto& t = mesh.triangles[i];
    auto r = mirrors ? writer.push_triangle(placed[t[0]], placed[t[2]], placed[t[1]])
                     : writer.push_triangle(placed[t[0]], placed[t[1]], placed[t[2]]);
    if (!r) return r.error();
  }
  return std::nullopt;
}

// Must agree with what emit_mesh skips, or finish will find a count that differs from the header.
uint64_t count_triangles(const Mesh& mesh, const Ranges* excluded) {
  const uint64_t n = mesh.triangles.size();
  if (!excluded || excluded->empty() || n == 0) return n;
  // The union of the ranges, clipped to the mesh.
  Ranges sorted = *excluded;
  std::sort(sorted.begin(), sorted.end());
  uint64_t covered = 0;
  int64_t reach = -1;  // last index already counted
  // With 10 triangles and the ranges 2-4, 3-6 and 9-20, the steps add 3, then 2 for 5-6, then 1
  // for 9, so 4 remain. Signed 64-bit values allow the start at -1 and hold reach + 1 for the
  // largest 32-bit index.
  for (const auto& [first, last] : sorted) {
    const int64_t lo = std::max<int64_t>(first, reach + 1);
    const int64_t hi = std::min<int64_t>(last, static_cast<int64_t>(n) - 1);
    if (hi >= lo) covered += static_cast<uint64_t>(hi - lo + 1);
    reach = std::max<int64_t>(reach, last);
  }
  return n - covered;
}

std::expected<WrittenObjects, ThreeMfError> write_objects(const ThreeMfPackage& package,
                                                          const std::filesystem::path& key_folder,
                                                          const std::string& base_name,
                                                          const IntakeLimits& limits,
                                                          uint64_t size_reserve) {
  const ModelPart& root = package.parts.at(package.root_part);
  // Positions skip unprintable items and later number the folders and the fallback names.
  std::vector<std::pair<size_t, const BuildItem*>> items;  // position among printable items
  for (const auto& item : root.items) {
    if (item.printable) items.emplace_back(items.size(), &item);
  }
  if (items.size() > limits.max_parts) {
    return std::unexpected(
        ThreeMfError{ThreeMfError::TooManyParts{limits.max_parts, items.size()}});
  }
  const auto part_of = [&](const BuildItem& item) {
    if (!item.path) return package.root_part;
    // Leading slashes are dropped so that the path matches the keys of package.parts.
    std::string_view p = *item.path;
    while (p.starts_with('/')) p.remove_prefix(1);
    return std::string(p);
  };

  // Every component instance is counted before any is expanded: a file of a few KiB whose
  // components form a tree would otherwise place millions of copies of one small mesh.
  std::vector<PlacedItem> placed;
  placed.reserve(items.size());
  for (const auto& [position, item] : items) placed.push_back({part_of(*item), item->object_id});
  if (const auto elements = placed_elements(package, placed);
      elements && *elements > limits.max_mesh_elements) {
    return std::unexpected(ThreeMfError::message(fmt::format(
        "a 3MF model expands into more than {} vertices and triangles", limits.max_mesh_elements)));
  }

  // Count pass: limits are tested from counts alone, before anything is written.
  std::vector<uint64_t> counts(items.size(), 0);
  uint64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const BuildItem& item = *items[i].second;
    uint64_t count = 0;
    bool over = false;
    // Declared inside the loop, so max_components applies to each item by itself.
    uint64_t components = 0;
    const auto stop = expand_components(package, part_of(item), item.object_id, item.transform, 0,
                                        limits.max_components, components,
                                        [&](const Mesh& mesh, const Transform&,
                                            const Ranges* excluded) -> std::optional<std::string> {
                                          count += count_triangles(mesh, excluded);
                                          // Includes the items counted before, and ends the
                                          // expansion at the first mesh that passes the limit. The
                                          // flag tells this stop from a real fault, because both
                                          // come back as text.
                                          if (sat_add(total, count) > limits.max_triangles) {
                                            over = true;
                                            return std::string("triangle limit");
                                          }
                                          return std::nullopt;
                                        });
    if (over) {
      return std::unexpected(ThreeMfError{
          ThreeMfError::TooManyTriangles{limits.max_triangles, sat_add(total, count)}});
    }
    if (stop) return std::unexpected(ThreeMfError::message(*stop));
    counts[i] = count;
    total = sat_add(total, count);
  }

  uint64_t estimate = size_reserve;
  const uint64_t folder_len = key_folder.native().size();
  for (uint64_t count : counts) {
    if (count == 0) continue;
    // Each file is taken as 84 bytes plus 50 per triangle, with an allowance for its path; 12
    // triangles make 684 bytes of STL. Items without triangles add nothing, as they get no file.
    estimate = sat_add(estimate, sat_add(folder_len + 4096, sat_add(84, sat_mul(50, count))));
  }
  if (estimate > limits.max_bytes) {
    return std::unexpected(ThreeMfError{ThreeMfError::TooManyBytes{limits.max_bytes, estimate}});
  }

  text::UsedNames used;
  std::set<uint32_t> written_ids;
  WrittenObjects result;
  const bool single = items.size() == 1;
  for (size_t i = 0; i < items.size(); ++i) {
    const uint64_t count = counts[i];
    // The position is not reused, so the folder numbers can have gaps.
    if (count == 0) continue;
    const BuildItem& item = *items[i].second;
    const size_t position = items[i].first;
    if (count > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(ThreeMfError::message("3MF object too large for STL"));
    }
    const std::string part_path = part_of(item);
    const bool in_root = part_path == package.root_part;

    std::optional<std::string> name;
    if (single) {
      name = base_name;
    } else {
      const auto& names = package.config.object_names;
      // The configured names are looked up by id for root objects only, since an id in another
      // part may belong to a different object.
      const auto entry = in_root ? names.find(item.object_id) : names.end();
      if (entry != names.end()) {
        name = entry->second;
      } else if (auto part = package.parts.find(part_path); part != package.parts.end()) {
        if (auto obj = part->second.objects.find(item.object_id);
            obj != part->second.objects.end()) {
          name = obj->second.name;
        }
      }
      // A name of nothing but white space counts as missing: the second printable item of "cube"
      // becomes "cube 2".
      if (!name || base::trim_white_space(*name).empty()) {
        name = fmt::format("{} {}", base_name, position + 1);
      }
    }
    const std::string output_name = text::unique_name(*name, used);

    const std::filesystem::path folder = key_folder / std::to_string(position);
    const std::error_code ec = base::try_create_directories(folder, 0700);
    if (ec) {
      return std::unexpected(
          ThreeMfError::message(fmt::format("{}: {}", folder.string(), ec.message())));
    }
    const std::filesystem::path file = folder / (output_name + ".stl");
    std::pair<std::array<double, 3>, std::array<double, 3>> box;
    auto written = write_atomically(file, [&](std::FILE* out) -> std::expected<void, std::string> {
      StlWriter writer;
      if (auto r = writer.begin(out, static_cast<uint32_t>(count)); !r) return r;
      uint64_t components = 0;
      // Repeats the walk of the count pass with the same arguments and a fresh component counter,
      // so the number of triangles matches the header.
      if (auto stop = expand_components(
              package, part_path, item.object_id, item.transform, 0, limits.max_components,
              components, [&](const Mesh& mesh, const Transform& t, const Ranges* excluded) {
                return emit_mesh(writer, root.unit_scale, mesh, t, excluded);
              })) {
        return std::unexpected(*stop);
      }
      auto fin = writer.finish();
      if (!fin) return std::unexpected(fin.error());
      box = *fin;
      return {};
    });
    if (!written) return std::unexpected(ThreeMfError::message(written.error()));

    Extracted3mfObject rec;
    rec.name = output_name;
    if (in_root) {
      written_ids.insert(item.object_id);
      rec.author_name = author_name(package, item.object_id);
    }
    rec.stl_path = text::path_text(file);
    rec.triangle_count = static_cast<uint32_t>(count);
    rec.min = box.first;
    rec.max = box.second;
    result.objects.push_back(std::move(rec));
    // The exact size of the file just written, in the same terms as the estimate.
    result.stl_bytes += 84 + 50 * count;
  }
  if (result.objects.empty()) {
    return std::unexpected(ThreeMfError::message("the 3MF has no printable model geometry"));
  }
  uint64_t dropped = 0;
  // The ids form a set, so an object placed by several items adds its negative volumes once.
  for (uint32_t id : written_ids) {
    if (auto it = package.config.negative_volumes.find(id);
        it != package.config.negative_volumes.end()) {
      dropped += it->second;
    }
  }
  result.dropped_negative_volumes = static_cast<uint32_t>(std::min<uint64_t>(dropped, UINT32_MAX));
  return result;
}

}  // namespace model_intake::three_mf
