// The trust manifest of the test-keys agent: the same key ids and windows as the shipped one, with
// public keys whose private halves are in tests/support/lumen/keys. Linked only into
// vantrel-slicer-agent-testkeys, in place of the shipped manifest; with it a bundle clock that
// VANTREL_TEST_BUNDLE_CLOCK (an RFC 3339 instant) starts where a test needs it.
#include <chrono>
#include <cstdlib>

#include "profile/bundle/trust_manifest.hpp"

namespace profile::bundle::trust {

std::string_view trust_manifest_text() {
  return R"({
  "schema_version": 1,
  "keys": [
    {
      "key_id": "vantrel-meta-key-1",
      "public_key_b64": "y919kPzPhk+9cmpLzX8e3hjTjIRlfPefh1d0FxXWm5k=",
      "role": "meta_index",
      "valid_from": "2026-01-01T00:00:00Z",
      "valid_until": "2030-01-01T00:00:00Z"
    },
    {
      "key_id": "vantrel-vendor-key-1",
      "public_key_b64": "U3cEaS1spMeN0W8JqH31iOg7imqTgFD9p8ou7pabgNk=",
      "role": "vendor_bundle",
      "valid_from": "2026-01-01T00:00:00Z",
      "valid_until": "2027-01-01T00:00:00Z"
    },
    {
      "key_id": "vantrel-root-key-1",
      "public_key_b64": "AYvOEtSG8G27LEEZ8HWK22pTcaR4K3cCrY/xvyvQMcQ=",
      "role": "root",
      "valid_from": "2026-01-01T00:00:00Z",
      "valid_until": "2030-01-01T00:00:00Z"
    }
  ]
})";
}

// The set instant at the first reading, then running with the system clock.
record::DateTime bundle_clock_now() {
  static const std::int64_t offset = [] {
    const char* start = std::getenv("VANTREL_TEST_BUNDLE_CLOCK");
    if (!start || !*start) return std::int64_t{0};
    auto parsed = record::DateTime::parse_rfc3339(start);
    if (!parsed) return std::int64_t{0};
    return parsed->seconds - record::DateTime::now().seconds;
  }();
  auto now = record::DateTime::now();
  return record::DateTime{now.seconds + offset, now.nanos};
}

}  // namespace profile::bundle::trust
