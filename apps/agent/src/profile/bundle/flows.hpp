#pragma once
// The bundle flows that change the profile root, each under the apply lock: rolling back to a
// snapshot and staging a bundle from a local archive and signature file.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "profile/bundle/context.hpp"
#include "profile/bundle/error.hpp"

namespace profile::bundle::flows {

inline constexpr std::uint64_t kLocalArchiveCap = 64ull << 20;
inline constexpr std::uint64_t kSignatureCap = 1ull << 20;
inline constexpr std::uint64_t kPurgeKeep = 20;
inline constexpr std::uint64_t kPurgeDays = 90;

// Restores `system` and `user` from a listed snapshot after saving the current state as
// "<stamp>.pre_rollback". Only a plain name that the listing shows is accepted. Like an apply,
// it holds the preset store's writers off and reloads the store under the lock.
std::expected<void, BundleError> rollback(BundleContext& ctx, std::string_view snapshot_name);

struct Imported {
  std::string vendor_id;
  std::string bundle_version;
  std::string bundle_id;
};

// Failures are texts: a BundleError's text form, a reader's message or a file error.
std::expected<Imported, std::string> import_local(BundleContext& ctx, const std::string& tar_path,
                                                  const std::string& sig_path);

// Whether `agent` is at least `min`: dot-separated parts compared as numbers where both are
// numbers, as text otherwise; a missing part counts as lower.
bool version_at_least(std::string_view agent, std::string_view min);

}  // namespace profile::bundle::flows
