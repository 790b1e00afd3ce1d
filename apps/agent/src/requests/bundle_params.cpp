#include "requests/bundle_params.hpp"

namespace requests {

using record::defaulted;
using record::field;
using record::optional_pos;

const record::EnumShape& record_enum(KeyRole) {
  static const record::EnumShape shape{"KeyRole",
                                       {"root", "meta_index", "vendor_bundle", "ai_suggester"}};
  return shape;
}

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& KeyRef::record_shape() {
  using R = KeyRef;
  static const auto shape = record::Shape::record<R>("KeyRef", {
      field("key_id", &R::key_id),
      field("public_key_b64", &R::public_key_b64),
      field("role", &R::role),
      field("valid_from", &R::valid_from),
      field("valid_until", &R::valid_until),
  });
  return shape;
}

const record::Shape& KeysPayload::record_shape() {
  using R = KeysPayload;
  static const auto shape = record::Shape::record<R>("KeysPayload", {
      field("issued_at", &R::issued_at),
      field("valid_until", &R::valid_until),
      field("keys", &R::keys),
      field("revoked_key_ids", &R::revoked_key_ids),
  });
  return shape;
}

const record::Shape& IndexVendor::record_shape() {
  using R = IndexVendor;
  static const auto shape = record::Shape::record<R>("IndexVendor", {
      field("vendor_id", &R::vendor_id),
      field("latest_bundle_version", &R::latest_bundle_version),
      field("bundle_url", &R::bundle_url),
      field("signature_url", &R::signature_url),
      field("min_client_version", &R::min_client_version),
      field("max_client_version", &R::max_client_version),
      field("signing_key_id", &R::signing_key_id),
      field("content_hash", &R::content_hash),
      field("bundle_published_at", &R::bundle_published_at),
      field("changelog_url", &R::changelog_url, optional_pos),
  });
  return shape;
}

const record::Shape& IndexPayload::record_shape() {
  using R = IndexPayload;
  static const auto shape = record::Shape::record<R>("IndexPayload", {
      field("schema_version", &R::schema_version),
      field("issued_at", &R::issued_at),
      field("valid_until", &R::valid_until),
      field("signing_key_id", &R::signing_key_id),
      field("vendors", &R::vendors),
  });
  return shape;
}

const record::Shape& CoSigner::record_shape() {
  using R = CoSigner;
  static const auto shape = record::Shape::record<R>("CoSigner", {
      field("signing_key_id", &R::signing_key_id),
      field("ed25519_sig", &R::ed25519_sig),
  });
  return shape;
}

bool ApplyInputs::takes_vendor(std::string_view preset_id, std::string_view key) const {
  auto preset = per_key_decisions.find(std::string(preset_id));
  if (preset == per_key_decisions.end()) return false;
  auto decision = preset->second.find(std::string(key));
  return decision != preset->second.end() && decision->second == "take_vendor";
}

const record::Shape& ApplyInputs::record_shape() {
  using R = ApplyInputs;
  static const auto shape = record::Shape::record<R>("ApplyInputs", {
      field("bundle_id", &R::bundle_id),
      field("per_key_decisions", &R::per_key_decisions, defaulted),
  });
  return shape;
}

const record::Shape& SnapshotManifest::record_shape() {
  using R = SnapshotManifest;
  static const auto shape = record::Shape::record<R>("SnapshotManifest", {
      field("op", &R::op),
      // Absent or null in an object, but a short array is refused.
      field("bundle_version", &R::bundle_version, record::optional_pos),
      field("vendor_id", &R::vendor_id, record::optional_pos),
  });
  return shape;
}

const record::Shape& BundleSnapshot::record_shape() {
  using R = BundleSnapshot;
  static const auto shape = record::Shape::record<R>("BundleSnapshot", {
      field("snapshot_path", &R::snapshot_path),
      field("created_at", &R::created_at),
      field("manifest", &R::manifest),
  });
  return shape;
}

const record::Shape& SignedEnvelope::record_shape() {
  using R = SignedEnvelope;
  static const auto shape = record::Shape::record<R>("SignedEnvelope", {
      field("signing_key_id", &R::signing_key_id),
      field("ed25519_sig_b64", &R::ed25519_sig_b64),
      field("payload", &R::payload, record::required),
  });
  return shape;
}

const record::Shape& SigSignedMessage::record_shape() {
  using R = SigSignedMessage;
  static const auto shape = record::Shape::record<R>("SigSignedMessage", {
      field("schema_version", &R::schema_version),
      field("vendor_id", &R::vendor_id),
      field("bundle_version", &R::bundle_version),
      field("content_hash", &R::content_hash),
  });
  return shape;
}

const record::Shape& BundleSig::record_shape() {
  using R = BundleSig;
  static const auto shape = record::Shape::record<R>("BundleSig", {
      field("signing_key_id", &R::signing_key_id),
      field("ed25519_sig", &R::ed25519_sig),
      field("signed_message", &R::signed_message),
      field("co_signers", &R::co_signers, defaulted),
  });
  return shape;
}

const record::Shape& ManifestKey::record_shape() {
  using R = ManifestKey;
  static const auto shape = record::Shape::record<R>("ManifestKey", {
      field("key_id", &R::key_id),
      field("public_key_b64", &R::public_key_b64),
      field("role", &R::role),
      field("valid_from", &R::valid_from),
      field("valid_until", &R::valid_until),
  });
  return shape;
}

const record::Shape& TrustManifest::record_shape() {
  using R = TrustManifest;
  static const auto shape = record::Shape::record<R>("TrustManifest", {
      field("schema_version", &R::schema_version),
      field("keys", &R::keys),
  });
  return shape;
}

const record::Shape& IndexMeta::record_shape() {
  using R = IndexMeta;
  static const auto shape = record::Shape::record<R>("IndexMeta", {
      field("deprecated_preset_ids", &R::deprecated_preset_ids, defaulted),
      field("supersedes", &R::supersedes, defaulted),
  });
  return shape;
}
// clang-format on

}  // namespace requests
