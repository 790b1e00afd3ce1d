#pragma once
// The bundle rows: one `bundles` row per staged or installed bundle, and per vendor the highest
// version and latest publication time ever staged (`bundle_vendor_state`), the downgrade guard.
// Every call holds the shared connection's lock for its whole run; the writing callers hold the
// apply lock around them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/bundle/error.hpp"
#include "profile/bundle/records.hpp"
#include "record/datetime.hpp"

namespace db {
class SharedDb;
class Connection;
}  // namespace db

namespace profile::bundle::store {

struct StagedBundle {
  std::string vendor_id;
  std::string bundle_version;
  std::string content_hash;  // hexadecimal
  std::string source_url;
  std::optional<std::string> snapshot_path;
  record::DateTime bundle_published_at;
  bool signature_ok = false;
};

struct VendorState {
  std::string max_seen_for_vendor;
  record::DateTime last_bundle_published_at;
};

// The rows' time text: UTC, "+00:00", the fewest fraction digits that show it.
std::string time_text(const record::DateTime& t);

// The new row's id (a ULID). BundleDowngrade for a version lower than the vendor's highest, or
// the same or higher one published earlier; nothing is written then.
std::expected<std::string, BundleError> insert_staged_bundle(db::SharedDb& db,
                                                             const StagedBundle& bundle);
// An unknown id changes nothing and succeeds.
std::expected<void, BundleError> set_apply_state(db::SharedDb& db, std::string_view bundle_id,
                                                 BundleApplyState state);
std::expected<void, BundleError> mark_failed(db::SharedDb& db, std::string_view bundle_id);
// The state change on a connection the caller holds (inside its transaction); throws the
// database error.
void write_apply_state(db::Connection& conn, std::string_view bundle_id, BundleApplyState state);
std::expected<std::optional<VendorState>, BundleError> read_vendor_state(db::SharedDb& db,
                                                                         std::string_view vendor);
// Newest `installed_at` first.
std::expected<std::vector<BundleInstallRecord>, BundleError> list_installed_bundles(
    db::SharedDb& db);
// The rows an apply left between its first and last step.
std::expected<std::vector<BundleInstallRecord>, BundleError> list_interrupted_applies(
    db::SharedDb& db);

// "Odd number of digits", "Invalid character 'x' at position 3".
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

}  // namespace profile::bundle::store
