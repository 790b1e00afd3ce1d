/*
 * Decides whether a signed document may be believed. A manifest text becomes a list of keys, each
 * with a role and a validity window; `verify_signed` first asks `is_trusted` about the named key
 * and only then checks the ed25519 signature over the payload's canonical JSON. A bundle signature
 * takes the same path once `envelope_of` has put it into envelope form. The caller supplies the
 * time and the revoked ids on each call, so the only state kept here is the baked-in store, built
 * on first use.
 */
#include "profile/bundle/trust.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sodium.h>

#include "profile/bundle/trust_manifest.hpp"
#include "record/canonical.hpp"
#include "record/record.hpp"

namespace profile::bundle::trust {

using requests::KeyRole;

// These names appear in the error text of `verify_signed`, so changing one changes the reported
// reason.
std::string_view role_name(KeyRole role) {
  switch (role) {
    case KeyRole::Root: return "Root";
    case KeyRole::MetaIndex: return "MetaIndex";
    case KeyRole::VendorBundle: return "VendorBundle";
    case KeyRole::AiSuggester: return "AiSuggester";
  }
  // Reached only by a value outside the enumerators.
  return "Root";
}

// Accepts a text only if it is the exact standard encoding of its bytes, so each byte string has
// one accepted spelling.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // libsodium returns 1 when it is already initialised, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected("libsodium failed to initialise");
  // Room for each full group of four characters plus a spare group: 88 characters, the length of
  // an encoded signature, give 69 bytes for the 64 needed.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium can report success after stopping early; comparing it with
  // the end of the text rejects trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("invalid base64 text");
  }
  out.resize(len);
  // A text with non-zero padding bits decodes, but is a second spelling of the same bytes.
  std::string again(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(again.data(), again.size(), out.data(), len, sodium_base64_VARIANT_ORIGINAL);
  again.resize(again.size() - 1);  // the terminating NUL
  if (again != text) return std::unexpected("non-canonical base64 text");
  return out;
}

// All or nothing: one key with undecodable base64 fails the whole load, so no partly filled store
// is returned.
std::expected<TrustStore, std::string> load_trust_manifest(std::string_view text) {
  auto manifest = record::from_text<requests::TrustManifest>(text);
  if (!manifest) return std::unexpected("baked-in trust manifest must parse");
  if (manifest->schema_version != 1) return std::unexpected("unknown trust manifest schema");
  TrustStore store;
  for (const auto& k : manifest->keys) {
    auto bytes = decode_base64(k.public_key_b64);
    if (!bytes) return std::unexpected("baked trust key must be valid base64");
    TrustedKey key{k.key_id, {}, k.role, k.valid_from, k.valid_until};
    // Any other length leaves the all-zero key, a small-order point every check refuses.
    if (bytes->size() == key.public_key.size()) {
      std::copy(bytes->begin(), bytes->end(), key.public_key.begin());
    }
    store.push_back(std::move(key));
  }
  return store;
}

// The static is built once, even with several threads calling. A manifest that does not load ends
// the process, so callers get a loaded store or do not continue.
const TrustStore& baked_trust_store() {
  static const TrustStore store = [] {
    auto loaded = load_trust_manifest(trust_manifest_text());
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      std::abort();
    }
    return std::move(*loaded);
  }();
  return store;
}

namespace {
// Returns the first match, as a pointer into `store` that is valid only while the store is
// unchanged. With duplicate ids the later entries are never consulted.
const TrustedKey* find_key(const TrustStore& store, std::string_view key_id) {
  auto it = std::find_if(store.begin(), store.end(),
                         [&](const TrustedKey& k) { return k.key_id == key_id; });
  return it == store.end() ? nullptr : &*it;
}
bool is_revoked(std::string_view key_id, const std::vector<std::string>& revoked) {
  return std::find(revoked.begin(), revoked.end(), key_id) != revoked.end();
}
}  // namespace

// Revocation is checked first and overrides everything else. The window includes its start and
// excludes its end: a key valid until midnight is already refused at midnight.
bool is_trusted(const TrustStore& store, std::string_view key_id, KeyRole role,
                const record::DateTime& now, const std::vector<std::string>& revoked) {
  if (is_revoked(key_id, revoked)) return false;
  const TrustedKey* key = find_key(store, key_id);
  if (key == nullptr || key->role != role) return false;
  if (now < key->valid_from) return false;
  return now < key->valid_until;
}

std::expected<record::Value, BundleError> verify_signed(const requests::SignedEnvelope& envelope,
                                                        KeyRole role, const TrustStore& store,
                                                        const record::DateTime& now,
                                                        const std::vector<std::string>& revoked) {
  const std::string& id = envelope.signing_key_id;
  if (!is_trusted(store, id, role, now, revoked)) {
    // `is_trusted` gives only a yes or no, so revocation is asked again to report it as its own
    // error; unknown key, wrong role and closed window share the other one.
    if (is_revoked(id, revoked)) return std::unexpected(BundleError::key_revoked(id));
    return std::unexpected(BundleError::signature_invalid("key " + id + " not trusted for role " +
                                                          std::string(role_name(role))));
  }
  // The same first-match lookup as in `is_trusted`, so the key bytes used below belong to the
  // entry whose role and window were checked.
  const TrustedKey* key = find_key(store, id);
  if (key == nullptr) {
    return std::unexpected(
        BundleError::signature_invalid("key " + id + " passed is_trusted but not found in store"));
  }
  if (sodium_init() < 0) {
    return std::unexpected(BundleError::signature_invalid("ed25519: libsodium unavailable"));
  }
  auto sig = decode_base64(envelope.ed25519_sig_b64);
  if (!sig) return std::unexpected(BundleError::signature_invalid("base64 sig: " + sig.error()));
  // The verify call takes no signature length and reads 64 bytes, so a shorter buffer must be
  // stopped here.
  if (sig->size() != crypto_sign_BYTES) {
    return std::unexpected(BundleError::signature_invalid("sig length != 64"));
  }
  // The signature covers the canonical text, so key order and spacing in the received document do
  // not affect the result.
  auto canonical = record::to_canonical_string(envelope.payload);
  if (!canonical) {
    return std::unexpected(BundleError::signature_invalid("canonical-json: " + canonical.error()));
  }
  if (crypto_sign_verify_detached(sig->data(),
                                  reinterpret_cast<const unsigned char*>(canonical->data()),
                                  canonical->size(), key->public_key.data()) != 0) {
    return std::unexpected(
        BundleError::signature_invalid("ed25519: signature does not verify with this key"));
  }
  // Handed back only after every check has passed, so a caller that reads this result instead of
  // the envelope cannot use an unverified payload.
  return envelope.payload;
}

// The signed message becomes the payload, so its canonical JSON is what the bundle's signature
// must match.
requests::SignedEnvelope envelope_of(const requests::BundleSig& sig) {
  return {sig.signing_key_id, sig.ed25519_sig, record::to_value(sig.signed_message)};
}

}  // namespace profile::bundle::trust
