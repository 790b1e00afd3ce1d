#pragma once
// What the profile-bundle machinery reads: the payloads of the signed key list and vendor
// index (read only after the envelope's signature has been checked), the co-signers of a
// bundle signature file, and the parameters of bundle.apply_update; and the snapshot entries
// that bundle.list_snapshots writes back.
//
// Forms only: validity windows, revocation, roles, versions and hashes are checked by the
// bundle synchronisation and apply.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"

namespace requests {

enum class KeyRole : std::uint8_t { Root, MetaIndex, VendorBundle, AiSuggester };
const record::EnumShape& record_enum(KeyRole);

struct KeyRef {
  std::string key_id;
  std::string public_key_b64;  // decoded by the trust check, not here
  KeyRole role = KeyRole::Root;
  record::DateTime valid_from;
  record::DateTime valid_until;
  static const record::Shape& record_shape();
};

// A missing revoked_key_ids is refused rather than taken as "none revoked".
struct KeysPayload {
  record::DateTime issued_at;
  record::DateTime valid_until;
  std::vector<KeyRef> keys;
  std::vector<std::string> revoked_key_ids;
  static const record::Shape& record_shape();
};

struct IndexVendor {
  std::string vendor_id;
  std::string latest_bundle_version;
  std::string bundle_url;
  std::string signature_url;
  std::string min_client_version;
  std::string max_client_version;
  std::string signing_key_id;
  std::string content_hash;
  record::DateTime bundle_published_at;
  std::optional<std::string> changelog_url;  // by position it must be given, null for none
  static const record::Shape& record_shape();
};

struct IndexPayload {
  std::uint32_t schema_version = 0;
  record::DateTime issued_at;
  record::DateTime valid_until;
  std::string signing_key_id;
  std::vector<IndexVendor> vendors;
  static const record::Shape& record_shape();
};

// One entry of a signature file's co_signers, read straight from the file's text
// (record::from_text), so a member given twice is refused.
struct CoSigner {
  std::string signing_key_id;
  std::string ed25519_sig;
  static const record::Shape& record_shape();
};

// The most user presets, and setting keys of one, that bundle.apply_update takes decisions for
// (README, "Bounds"): past every user preset and every setting a preset holds.
inline constexpr std::size_t kMaxDecisionPresets = 10'000;
inline constexpr std::size_t kMaxDecisionKeys = 10'000;

// bundle.apply_update: {user preset id: {setting key: decision}}.
struct ApplyInputs {
  std::string bundle_id;
  record::AtMostEntries<
      std::map<std::string,
               record::AtMostEntries<std::map<std::string, std::string>, kMaxDecisionKeys>>,
      kMaxDecisionPresets>
      per_key_decisions;

  // Whether the user chose the vendor's value of `key` in the user preset `preset_id` (its
  // lower-case hyphenated form). Only the exact text "take_vendor" counts.
  bool takes_vendor(std::string_view preset_id, std::string_view key) const;

  static const record::Shape& record_shape();
};

struct SnapshotManifest {
  std::string op;
  std::optional<std::string> bundle_version;
  std::optional<std::string> vendor_id;
  static const record::Shape& record_shape();
};

// One entry of bundle.list_snapshots. Writing fails for a folder path that is not valid
// UTF-8 (record::write_value reports it), and with it the whole list.
struct BundleSnapshot {
  std::filesystem::path snapshot_path;
  record::DateTime created_at;
  std::optional<SnapshotManifest> manifest;
  static const record::Shape& record_shape();
};

// The envelope of a signed Lumen document (the keys document, the index). The payload stays a
// free JSON value until its signature has been checked over its canonical text.
struct SignedEnvelope {
  std::string signing_key_id;
  std::string ed25519_sig_b64;
  record::Value payload;
  static const record::Shape& record_shape();
};

// What a bundle signature file signs. Written back into a value with exactly these four keys, so
// members the file carries beyond them are never covered by the signature.
struct SigSignedMessage {
  std::uint32_t schema_version = 0;
  std::string vendor_id;
  std::string bundle_version;
  std::string content_hash;
  static const record::Shape& record_shape();
};

// A bundle's `.sig` file.
struct BundleSig {
  std::string signing_key_id;
  std::string ed25519_sig;
  SigSignedMessage signed_message;
  std::vector<CoSigner> co_signers;
  static const record::Shape& record_shape();
};

// One key of the trust manifest built into the agent.
struct ManifestKey {
  std::string key_id;
  std::string public_key_b64;
  KeyRole role = KeyRole::Root;
  record::DateTime valid_from;   // inclusive
  record::DateTime valid_until;  // exclusive
  static const record::Shape& record_shape();
};

struct TrustManifest {
  std::uint32_t schema_version = 0;
  std::vector<ManifestKey> keys;
  static const record::Shape& record_shape();
};

// The part of a bundle's index.json that the apply reads.
struct IndexMeta {
  std::vector<record::Uuid> deprecated_preset_ids;
  // Replaced preset id -> its replacement. Names are UUIDs in any spelling the UUID reader
  // takes, so an index spelling them otherwise still moves the children of a replaced preset.
  std::map<record::Uuid, record::Uuid> supersedes;
  static const record::Shape& record_shape();
};

}  // namespace requests
