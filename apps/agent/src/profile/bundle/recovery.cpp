#include "profile/bundle/recovery.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"

namespace profile::bundle::recovery {

namespace fs = std::filesystem;

std::expected<void, BundleError> recover_pivots(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return {};
  std::vector<fs::path> pivots;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (base::utf8_lossy(it->path().filename().string()).rfind("pivot.", 0) == 0) {
      pivots.push_back(it->path());
    }
  }
  if (ec) return std::unexpected(layout::io_error(root, ec));
  std::sort(pivots.begin(), pivots.end());
  for (const auto& pivot : pivots) {
    fs::path user = root / "user";
    if (fs::is_directory(user, ec)) {
      fs::remove_all(pivot, ec);
    } else if (fs::is_directory(pivot / "user-old", ec)) {
      fs::rename(pivot / "user-old", user, ec);
      if (ec) return std::unexpected(layout::io_error(pivot / "user-old", ec));
      fs::remove_all(pivot, ec);
    }
    if (ec) return std::unexpected(layout::io_error(pivot, ec));
  }
  return {};
}

std::expected<void, BundleError> recover_interrupted_applies(db::SharedDb& db,
                                                             const fs::path& root) {
  auto rows = store::list_interrupted_applies(db);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto snap = snapshot::find_snapshot_for_version(root / "snapshots", row.vendor_id,
                                                    row.installed_version);
    if (!snap) return std::unexpected(snap.error());
    if (*snap) {
      if (auto r = snapshot::restore_snapshot(root, **snap, true); !r) return r;
      base::log::warn("interrupted bundle apply restored from its snapshot",
                      {{"bundle_id", std::string_view(row.id)},
                       {"snapshot", (*snap)->filename().string()}});
    } else {
      base::log::warn("interrupted bundle apply has no snapshot",
                      {{"bundle_id", std::string_view(row.id)}});
    }
    if (auto r = store::mark_failed(db, row.id); !r) return r;
  }
  return {};
}

void recover_at_start(const std::shared_ptr<db::SharedDb>& db, const fs::path& root) {
  if (auto r = recover_pivots(root); !r) {
    base::log::warn("bundle pivot recovery failed", {{"error", std::string_view(r.error().text())}});
  }
  if (auto r = recover_interrupted_applies(*db, root); !r) {
    base::log::warn("bundle apply recovery failed", {{"error", std::string_view(r.error().text())}});
  }
  if (auto holder = lock::clear_stale_lock(*db)) {
    base::log::warn("stale bundle apply lock cleared", {{"held_by", std::string_view(*holder)}});
  }
}

}  // namespace profile::bundle::recovery
