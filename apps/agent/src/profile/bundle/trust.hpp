#pragma once
// The signing keys the agent trusts and the check of a signed Lumen document. The keys come only
// from the trust manifest built into the agent; the keys document from the service contributes
// revocations, never keys. A check is a pure function of its arguments.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "profile/bundle/error.hpp"
#include "record/datetime.hpp"
#include "record/value.hpp"
#include "requests/bundle_params.hpp"

namespace profile::bundle::trust {

struct TrustedKey {
  std::string key_id;
  std::array<std::uint8_t, 32> public_key{};
  requests::KeyRole role = requests::KeyRole::Root;
  record::DateTime valid_from;   // inclusive
  record::DateTime valid_until;  // exclusive
};

// Manifest order; the first entry with an id is the only one ever consulted.
using TrustStore = std::vector<TrustedKey>;

// "Root", "MetaIndex", "VendorBundle", "AiSuggester".
std::string_view role_name(requests::KeyRole role);

// The store of the manifest this binary was built with, parsed once per process. A defective
// built-in manifest stops the process: it is a build fault, not an input fault.
const TrustStore& baked_trust_store();

// Parses a manifest text; the error is the stop message ("baked-in trust manifest must parse",
// "unknown trust manifest schema", "baked trust key must be valid base64").
std::expected<TrustStore, std::string> load_trust_manifest(std::string_view text);

bool is_trusted(const TrustStore& store, std::string_view key_id, requests::KeyRole role,
                const record::DateTime& now, const std::vector<std::string>& revoked);

// Checks the ed25519 signature (strict: small-order keys and R points and non-canonical S are
// refused) over the canonical text of `payload`; returns the payload. SignatureInvalid or
// KeyRevoked otherwise.
std::expected<record::Value, BundleError> verify_signed(const requests::SignedEnvelope& envelope,
                                                        requests::KeyRole role,
                                                        const TrustStore& store,
                                                        const record::DateTime& now,
                                                        const std::vector<std::string>& revoked);

// The envelope a bundle signature file stands for: its signed message written back with exactly
// its four keys.
requests::SignedEnvelope envelope_of(const requests::BundleSig& sig);

// Standard base64 with padding, canonical only (re-encoding gives the same text).
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

}  // namespace profile::bundle::trust
