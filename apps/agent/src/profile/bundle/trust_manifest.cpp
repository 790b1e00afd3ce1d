/*
 * Supplies the JSON text of the built-in keys, each bound to one role and one validity window, and
 * the real clock. The order of the array becomes the order of the store, where only the first
 * entry with an id is consulted, so a reused id would hide the later key.
 */
#include "profile/bundle/trust_manifest.hpp"

namespace profile::bundle::trust {

// Public halves only; nobody working on this tree holds the private keys.
std::string_view trust_manifest_text() {
  return R"({
  "schema_version": 1,
  "keys": [
    {"key_id": "vantrel-meta-key-1", "public_key_b64": "wNXSODRnn0ixbKmxB0Q8/6IfbCCbc9WG0Bdc954s5Ao=",
     "role": "meta_index", "valid_from": "2026-01-01T00:00:00Z", "valid_until": "2030-01-01T00:00:00Z"},
    {"key_id": "vantrel-vendor-key-1", "public_key_b64": "DP5XvcoM7kJMv9DJWyU6+yN9IXIfH6Buw9tJHJWy83c=",
     "role": "vendor_bundle", "valid_from": "2026-01-01T00:00:00Z", "valid_until": "2027-01-01T00:00:00Z"},
    {"key_id": "vantrel-root-key-1", "public_key_b64": "vTrxfTy/fWrBIsdhGwtK5xek7ca9/ubtwO84o//Uixg=",
     "role": "root", "valid_from": "2026-01-01T00:00:00Z", "valid_until": "2030-01-01T00:00:00Z"}
  ]
})";
}

record::DateTime bundle_clock_now() { return record::DateTime::now(); }

}  // namespace profile::bundle::trust
