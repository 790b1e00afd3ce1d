#include "profile/bundle/recovery.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "profile/bundle/layout.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/bundle/snapshot.hpp"
#include "profile/bundle/store.hpp"

namespace profile::bundle::recovery {

namespace fs = std::filesystem;

namespace {

// Whether a regular file lies anywhere under `folder`; a folder that cannot be walked counts as
// holding one, so that doubt never leads to a removal.
// A probe's own failure, not-found included, reads as "not a folder"; what follows then fails
// with the file system's error where it matters.
bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool holds_a_file(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return ec.value() != 0;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) || ec) return true;
  }
  return ec.value() != 0;
}

}  // namespace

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
  const fs::path user = root / "user";
  for (const auto& pivot : pivots) {
    // A `user` without a single file beside a pivot that holds presets is not a finished swap
    // (a swap moves every user file into the new folder): it is a folder made over a swap whose
    // recovery never ran, and the pivot holds the only copy of the presets.
    const bool user_is_folder = is_folder(user);
    const bool user_is_bare = user_is_folder && !holds_a_file(user);
    if (user_is_folder && !(user_is_bare && holds_a_file(pivot))) {
      fs::remove_all(pivot, ec);
    } else if (is_folder(pivot / "user-old") &&
               (!user_is_folder || holds_a_file(pivot / "user-old"))) {
      if (user_is_folder) {
        fs::remove_all(user, ec);
        if (ec) return std::unexpected(layout::io_error(user, ec));
      }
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
    // Settled quietly: the row's `failed` state is what tells of it.
    if (*snap) {
      if (auto r = snapshot::restore_snapshot(root, **snap, true); !r) return r;
    }
    if (auto r = store::mark_failed(db, row.id); !r) return r;
  }
  return {};
}

void recover_at_start(const std::shared_ptr<db::SharedDb>& db, const fs::path& root) {
  // Going on after a failure would let the preset store create an empty `user` over a swap
  // still waiting in its pivot folder, or serve presets an apply had half replaced.
  if (auto r = recover_pivots(root); !r) throw base::Error(r.error().text());
  if (auto r = recover_interrupted_applies(*db, root); !r) throw base::Error(r.error().text());
  // A crashed operation always leaves the lock held; clearing it is part of the settling and,
  // like the rest of it, tells nothing the rows do not.
  (void)lock::clear_stale_lock(*db);
}

}  // namespace profile::bundle::recovery
