#include "profile/bundle/lock.hpp"

#include <optional>
#include <string>

#include "base/log.hpp"
#include "core/db.hpp"

namespace profile::bundle::lock {

std::expected<void, BundleError> apply_lock_holder(db::SharedDb& store) {
  std::optional<std::optional<std::string>> held_by;
  try {
    auto conn = store.lock();
    held_by = conn->prepare_cached("SELECT held_by FROM apply_lock WHERE id=1")
                  .query_optional([](const db::Row& r) { return r.opt_text(0); });
  } catch (const std::exception& e) {
    base::log::warn("apply lock query failed", {{"e", std::string_view(e.what())}});
    return {};
  }
  if (held_by && *held_by) return std::unexpected(BundleError::busy_apply());
  return {};
}

}  // namespace profile::bundle::lock
