// libFuzzer target: the signed documents of the bundle server and the signature files of
// bundles. The first byte picks what the rest is: a signed envelope (/keys, /index) checked
// against a store of one key of each role and its payload read as either document, a bundle's
// .sig file, a trust manifest, or base64 text. Nothing crashes; base64 that decodes is canonical.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sodium.h>

#include "profile/bundle/trust.hpp"
#include "record/record.hpp"
#include "requests/bundle_params.hpp"

namespace trust = profile::bundle::trust;
using requests::KeyRole;

namespace {

// The public key of the seed 0x00..0x1f, under every role.
const trust::TrustStore& store() {
  static const trust::TrustStore keys = [] {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES],
        sk[crypto_sign_SECRETKEYBYTES];
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i);
    crypto_sign_seed_keypair(pk, sk, seed);
    std::string b64(sodium_base64_encoded_len(sizeof pk, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();
    std::string text = R"({"schema_version":1,"keys":[)";
    const char* roles[] = {"root", "meta_index", "vendor_bundle", "ai_suggester"};
    for (int i = 0; i < 4; ++i) {
      if (i) text += ',';
      text += std::string(R"({"key_id":"k)") + char('0' + i) + R"(","public_key_b64":")" + b64 +
              R"(","role":")" + roles[i] +
              R"(","valid_from":"2020-01-01T00:00:00Z","valid_until":"2040-01-01T00:00:00Z"})";
    }
    text += "]}";
    auto loaded = trust::load_trust_manifest(text);
    if (!loaded) std::abort();
    return *loaded;
  }();
  return keys;
}

const record::DateTime kNow = *record::DateTime::parse_rfc3339("2030-01-01T00:00:00Z");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> revoked = {"k3"};
  switch (data[0] % 4) {
    case 0: {
      auto envelope = record::from_text<requests::SignedEnvelope>(text);
      if (!envelope) break;
      for (KeyRole role : {KeyRole::Root, KeyRole::MetaIndex}) {
        auto verified = trust::verify_signed(*envelope, role, store(), kNow, revoked);
        if (!verified) (void)verified.error().text();
      }
      (void)record::from_value<requests::KeysPayload>(envelope->payload);
      (void)record::from_value<requests::IndexPayload>(envelope->payload);
      break;
    }
    case 1: {
      auto sig = record::from_text<requests::BundleSig>(text);
      if (!sig) break;
      auto verified = trust::verify_signed(trust::envelope_of(*sig), KeyRole::VendorBundle, store(),
                                           kNow, revoked);
      if (!verified) (void)verified.error().text();
      break;
    }
    case 2: (void)trust::load_trust_manifest(text); break;
    case 3: {
      auto bytes = trust::decode_base64(text);
      if (!bytes) break;
      std::string again(sodium_base64_encoded_len(bytes->size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
      sodium_bin2base64(again.data(), again.size(), bytes->data(), bytes->size(),
                        sodium_base64_VARIANT_ORIGINAL);
      again.pop_back();
      if (again != text) std::abort();
      break;
    }
  }
  return 0;
}
