#pragma once
// The apply lock: row 1 of the `apply_lock` table. A bundle apply or rollback writes its name into
// `held_by` for as long as it rewrites presets on disk; profile-changing methods are refused
// meanwhile.
#include <expected>

#include "profile/bundle/error.hpp"

namespace db {
class SharedDb;
}

namespace profile::bundle::lock {

// BusyApply while `held_by` holds a text. A free lock, a missing row and a failing query all
// answer success: a broken lock table must never make the profile methods unusable. Takes the
// connection's lock only for the one query.
std::expected<void, BundleError> apply_lock_holder(db::SharedDb& store);

}  // namespace profile::bundle::lock
