#pragma once
// Start-up settling of an apply cut short: pivot folders of an interrupted commit, rows left in an
// intermediate state, and an apply lock still held by the process that died. Runs before the
// preset store opens (which would otherwise create an empty `user` and make an interrupted swap
// look complete) and before anything serves requests.
#include <expected>
#include <filesystem>
#include <memory>

#include "profile/bundle/error.hpp"

namespace db {
class SharedDb;
}

namespace profile::bundle::recovery {

// Puts pivot.*/user-old back as `user` when `user` is missing (or holds no file while the pivot
// does), then drops the pivot folders.
std::expected<void, BundleError> recover_pivots(const std::filesystem::path& root);

// Restores the newest snapshot of each interrupted apply (same vendor and version), catalog
// included, and marks its row failed. A row without a snapshot is marked failed as it is.
std::expected<void, BundleError> recover_interrupted_applies(db::SharedDb& db,
                                                             const std::filesystem::path& root);

// The two recoveries in order, then the stale lock is cleared with a warning. A failure of either
// recovery is thrown as a base::Error carrying its text: the agent must not start on that root.
void recover_at_start(const std::shared_ptr<db::SharedDb>& db, const std::filesystem::path& root);

}  // namespace profile::bundle::recovery
