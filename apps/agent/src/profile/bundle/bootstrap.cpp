/*
 * Counts the embedded rows of the shipped vendor and, when there are none, gathers the .json files
 * of its kind folders, packs them with write_tar and inserts one row holding the SHA-256 of that
 * tar. The database is asked first, so once the row exists no preset file is read. The insert is
 * the last step: a failure before it writes no row, and the next call starts over.
 */
#include "profile/bundle/bootstrap.hpp"

#include <algorithm>
#include <system_error>

#include "base/read_file.hpp"
#include "base/sha256.hpp"
#include "base/ulid.hpp"
#include "base/utf8.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/bundle/layout.hpp"
#include "record/datetime.hpp"

namespace profile::bundle::bootstrap {
namespace fs = std::filesystem;

std::expected<bool, BundleError> seed_embedded_bundle(const fs::path& profile_root,
                                                      db::Connection& conn) {
  try {
    // Vendor and source decide, not the version: a changed kShippedVersion adds no second row, and
    // a row of this vendor from another source does not count as the seed.
    auto count =
        conn.prepare_cached(
                "SELECT COUNT(*) FROM bundles WHERE vendor_id = ?1 AND source_url = "
                "'embedded'")
            .query_row([](const db::Row& r) { return r.i64(0); }, std::string(kShippedVendor));
    if (count > 0) return false;
  } catch (const std::exception& e) {
    return std::unexpected(BundleError::io(e.what()));
  }

  std::vector<ArchiveEntry> members;
  fs::path vendor = profile_root / "system" / std::string(kShippedVendor);
  for (const char* kind : {"machine", "process", "filament"}) {
    fs::path folder = vendor / kind;
    std::error_code ec;
    const bool present = fs::exists(fs::status(folder, ec));
    if (ec || !present) continue;
    std::vector<fs::path> paths;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(BundleError::io(folder.string() + ": " + ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".json") paths.push_back(it->path());
    }
    // A failing increment turns the iterator into the end iterator, so the loop can stop with `ec`
    // set; without this check a half-read folder would be hashed as if complete.
    if (ec) return std::unexpected(BundleError::io(folder.string() + ": " + ec.message()));
    // Directory order is unspecified; sorting gives the same member list for the same files.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      std::string bytes;
      try {
        bytes = base::read_regular_file(path, layout::kFileReadLimit);
      } catch (const std::system_error& e) {
        return std::unexpected(BundleError::io(path.string() + ": " + e.code().message()));
      }
      std::string name = path.filename().string();
      if (!base::is_valid_utf8(name)) {
        return std::unexpected(BundleError::io("non-utf8 filename under " + folder.string()));
      }
      members.push_back({std::string(kind) + "/" + name, std::move(bytes)});
    }
  }
  // No row is written for an empty set, so a later call looks at the folders again.
  if (members.empty()) return false;

  auto archive = write_tar(members);
  if (!archive) return std::unexpected(archive.error());
  auto hash = base::sha256(*archive);
  std::string now = record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
  try {
    // ?4 fills both installed_at and apply_step_at. Being 'committed', the row is never picked up
    // by find_staged_bundle.
    conn.prepare_cached(
            "INSERT INTO bundles(id, vendor_id, installed_version, installed_at, "
            "bundle_published_at, apply_state, apply_step_at, signature_ok, content_hash, "
            "source_url, snapshot_path) VALUES (?1, ?2, ?3, ?4, ?5, 'committed', ?4, 1, ?6, "
            "'embedded', NULL)")
        .execute(base::new_ulid(), std::string(kShippedVendor), std::string(kShippedVersion), now,
                 now, std::span<const std::uint8_t>(hash.data(), hash.size()));
  } catch (const std::exception& e) {
    return std::unexpected(BundleError::io(e.what()));
  }
  return true;
}

}  // namespace profile::bundle::bootstrap
