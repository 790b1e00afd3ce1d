/*
 * Pins down key trust, signature checks, base64 decoding, envelope building and record reading by
 * exact results and error texts. The fixture makes fresh key pairs, writes their public halves
 * into a manifest text and loads it through the real parser; tests then sign payloads with the
 * private halves and hand the envelopes to verify_signed. The manifest tests instead read the
 * manifest linked into this executable, and one of them also searches the built agent binary for
 * test keys.
 */
#include "profile/bundle/trust.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "profile/bundle/trust_manifest.hpp"
#include "record/canonical.hpp"
#include "record/record.hpp"

namespace {

namespace fs = std::filesystem;
namespace trust = profile::bundle::trust;
using requests::KeyRole;

// Dereferences the parse result directly, so it takes only well-formed RFC 3339 text.
record::DateTime trust_at(std::string_view text) { return *record::DateTime::parse_rfc3339(text); }

// Each object draws a new random key pair, so signatures differ from run to run and a test cannot
// compare them with a fixed text.
struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  Signer() {
    // sodium_init gives 0 the first time and 1 once the library is ready, so later signers pass as
    // well; only a negative result is a failure.
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string pub_b64() const { return b64(pk.data(), pk.size()); }
  std::string sign(const record::Value& payload) const {
    // Signs the canonical text because verify_signed rebuilds those same bytes from the payload. A
    // payload with a float has no canonical text, so it cannot be signed here.
    auto text = *record::to_canonical_string(payload);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), sk.data());
    return b64(sig, sizeof sig);
  }
  static std::string b64(const unsigned char* p, std::size_t n) {
    // The encoded length counts a closing NUL, which pop_back removes: 32 bytes give 45 and leave
    // 44 characters, 64 bytes give 89 and leave 88.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  }
};

// A store of three keys in manifest order, as the built-in one is laid out.
struct Fixture : testing::Test {
  Signer meta, vendor, root;
  trust::TrustStore store;
  std::vector<std::string> none;
  void SetUp() override {
    // The vendor entry carries an unknown member and the root entry starts at a time with an
    // offset, so loading this text also shows that the parser accepts both.
    std::string text =
        R"({"schema_version":1,"keys":[)"
        R"({"key_id":"m","public_key_b64":")" +
        meta.pub_b64() +
        R"(","role":"meta_index","valid_from":"2026-01-01T00:00:00Z","valid_until":"2030-01-01T00:00:00Z"},)"
        R"({"key_id":"v","public_key_b64":")" +
        vendor.pub_b64() +
        R"(","role":"vendor_bundle","valid_from":"2026-01-01T00:00:00Z","valid_until":"2027-01-01T00:00:00Z","extra":1},)"
        R"({"key_id":"r","public_key_b64":")" +
        root.pub_b64() +
        R"(","role":"root","valid_from":"2026-01-01T03:00:00+03:00","valid_until":"2030-01-01T00:00:00Z"}]})";
    auto loaded = trust::load_trust_manifest(text);
    ASSERT_TRUE(loaded) << loaded.error();
    store = std::move(*loaded);
  }
  requests::SignedEnvelope envelope(const Signer& s, std::string id, record::Value payload) {
    // Braced initialisers are evaluated left to right, so the payload is signed before it is moved
    // from. Swapping the members or using a call with parentheses would lose that order.
    return {std::move(id), s.sign(payload), std::move(payload)};
  }
};

TEST_F(Fixture, TrustFollowsRoleWindowAndRevocation) {
  // The offset is converted: 03:00+03:00 is midnight UTC.
  EXPECT_EQ(store[2].valid_from, trust_at("2026-01-01T00:00:00Z"));
  // The vendor rows probe both edges of the window from 2026-01-01 to 2027-01-01. The third row
  // lies one nanosecond before the start, so a clock rounded to whole seconds would wrongly be let
  // in.
  struct Case {
    std::string id;
    KeyRole role;
    std::string now;
    std::vector<std::string> revoked;
    bool trusted;
  } cases[] = {
      {"v", KeyRole::VendorBundle, "2026-01-01T00:00:00Z", {}, true},   // start inclusive
      {"v", KeyRole::VendorBundle, "2027-01-01T00:00:00Z", {}, false},  // end exclusive
      {"v", KeyRole::VendorBundle, "2025-12-31T23:59:59.999999999Z", {}, false},
      {"m", KeyRole::Root, "2026-06-01T00:00:00Z", {}, false},     // wrong role
      {"x", KeyRole::Root, "2026-06-01T00:00:00Z", {}, false},     // unknown
      {"r", KeyRole::Root, "2026-06-01T00:00:00Z", {"r"}, false},  // revoked
      {"r", KeyRole::Root, "2026-06-01T00:00:00Z", {"R"}, true},   // ids are exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trust::is_trusted(store, c.id, c.role, trust_at(c.now), c.revoked), c.trusted)
        << c.id << " at " << c.now;
  }
}

TEST_F(Fixture, VerifiesTheCanonicalTextOfThePayload) {
  auto now = trust_at("2026-06-01T00:00:00Z");
  auto payload = record::Value::parse(R"({"b":"\u00e9","a":[1,2],"z":null})");
  auto env = envelope(root, "r", payload);
  // Another key order and escape spelling of the same value still verifies.
  env.payload = record::Value::parse("{\"z\":null,\"a\":[1,2],\"b\":\"\xc3\xa9\"}");
  auto ok = trust::verify_signed(env, KeyRole::Root, store, now, none);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, payload);

  // Edits the payload after signing: its canonical text now holds [1,3] while the signature still
  // covers [1,2].
  env.payload["a"][1] = 3;
  auto changed = trust::verify_signed(env, KeyRole::Root, store, now, none);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "signature invalid: ed25519: signature does not verify with this key");

  // The right bytes signed by another key are refused.
  auto wrong = envelope(meta, "r", payload);
  EXPECT_EQ(trust::verify_signed(wrong, KeyRole::Root, store, now, none).error().text(),
            "signature invalid: ed25519: signature does not verify with this key");
}

TEST_F(Fixture, RefusalsComeInTheirOrderWithTheirTexts) {
  auto now = trust_at("2026-06-01T00:00:00Z");
  auto payload = record::Value::parse(R"({"k":1})");
  auto good = envelope(meta, "m", payload);
  // Folds success and refusal into one text, so a case that passes by mistake shows up as "ok"
  // against the expected message.
  auto text_of = [&](requests::SignedEnvelope env, KeyRole role, std::vector<std::string> rev) {
    auto r = trust::verify_signed(env, role, store, now, rev);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(text_of(good, KeyRole::MetaIndex, {}), "ok");
  EXPECT_EQ(text_of(good, KeyRole::Root, {}), "signature invalid: key m not trusted for role Root");
  // Revocation wins over a role that would fail anyway, and over an unknown id.
  EXPECT_EQ(text_of(good, KeyRole::Root, {"m"}), "signing key revoked: m");
  auto unknown = good;
  unknown.signing_key_id = "nobody";
  EXPECT_EQ(text_of(unknown, KeyRole::Root, {"nobody"}), "signing key revoked: nobody");
  EXPECT_EQ(trust::verify_signed(good, KeyRole::Root, store, now, {"m"}).error().rpc_code(),
            -32015);

  // A 64-byte signature encodes to 86 characters plus two "=", so the cut loses no signature bits
  // and the refusal is about the padding alone.
  auto unpadded = good;
  unpadded.ed25519_sig_b64.resize(86);  // the two trailing "=" dropped
  EXPECT_EQ(text_of(unpadded, KeyRole::MetaIndex, {}),
            "signature invalid: base64 sig: invalid base64 text");
  auto short_sig = good;
  auto bytes = *trust::decode_base64(good.ed25519_sig_b64);
  // 63 bytes encode to 84 characters with no padding, which is valid base64, so it is the length
  // check that refuses this one.
  short_sig.ed25519_sig_b64 = Signer::b64(bytes.data(), 63);
  EXPECT_EQ(text_of(short_sig, KeyRole::MetaIndex, {}), "signature invalid: sig length != 64");

  // A float anywhere fails before the signature is looked at.
  auto with_float = good;
  // The signature kept from the old payload would not match this one either, so the error text
  // tells which check ran first.
  with_float.payload = record::Value::parse(R"({"k":[1.5]})");
  EXPECT_EQ(text_of(with_float, KeyRole::MetaIndex, {}),
            "signature invalid: canonical-json: canonical-json forbids float values: 1.5");
}

TEST(TrustBase64, OnlyTheCanonicalSpellingDecodes) {
  // "E" stands for the bits 000100: four of them finish the second byte, giving 00 01, and the
  // last two are padding. "F" is 000101, the same two bytes with a padding bit set, so accepting
  // it would give one value two spellings.
  EXPECT_EQ(trust::decode_base64("AAE=")->size(), 2u);
  EXPECT_FALSE(trust::decode_base64("AAF="));   // non-zero padding bits
  EXPECT_FALSE(trust::decode_base64("AAE"));    // padding missing
  EXPECT_FALSE(trust::decode_base64("AA-="));   // URL alphabet
  EXPECT_FALSE(trust::decode_base64("AAE= "));  // trailing text
}

// The unknown member "extra" is dropped on reading and the rest is written back with sorted keys.
// A signature made over a message that still held "extra" would therefore not verify.
TEST(TrustBundleSig, SignsExactlyTheFourKnownMembersInKeyOrder) {
  auto sig = record::from_text<requests::BundleSig>(
      R"({"signed_message":{"vendor_id":"v","content_hash":"ab","extra":"x","schema_version":1,)"
      R"("bundle_version":"1.0.0"},"ed25519_sig":"s","signing_key_id":"k"})");
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(sig->co_signers.empty());
  auto env = trust::envelope_of(*sig);
  EXPECT_EQ(env.signing_key_id, "k");
  EXPECT_EQ(env.ed25519_sig_b64, "s");
  auto text = *record::to_canonical_string(env.payload);
  EXPECT_EQ(text,
            R"({"bundle_version":"1.0.0","content_hash":"ab","schema_version":1,"vendor_id":"v"})");
  EXPECT_EQ(text.size(), 81u);
}

TEST(TrustRecords, ReadingFailuresNameTheirField) {
  // The cases show that co_signers may be absent but not null, that member names are
  // case-sensitive, and that a repeated member is reported ahead of the two members missing from
  // the same text.
  struct Case {
    std::string text;
    std::string error;
  } sig_cases[] = {
      {R"({"signing_key_id":"k","ed25519_sig":"s","signed_message":{"schema_version":1,"vendor_id":"v","bundle_version":"1"}})",
       "missing field `content_hash`"},
      {R"({"signing_key_id":"k","ed25519_sig":"s","co_signers":null,"signed_message":{"schema_version":1,"vendor_id":"v","bundle_version":"1","content_hash":"h"}})",
       "invalid type: null, expected a sequence"},
      {R"({"signing_key_id":"k","ed25519_sig":"s","signed_message":{"schema_version":-1,"vendor_id":"v","bundle_version":"1","content_hash":"h"}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"signing_key_id":"k","signing_key_id":"k"})", "duplicate field `signing_key_id`"},
      {R"({"Signing_key_id":"k","ed25519_sig":"s","signed_message":[1,"v","1","h"]})",
       "missing field `signing_key_id`"},
  };
  for (const auto& c : sig_cases) {
    auto r = record::from_text<requests::BundleSig>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // A record may also be written as an array with its members by position, nested records
  // included; the trailing co_signers can be left off.
  auto three = record::from_text<requests::BundleSig>(R"(["k","s",[1,"v","1","h"]])");
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->signed_message.content_hash, "h");

  auto env = record::from_text<requests::SignedEnvelope>(R"({"ed25519_sig_b64":"s"})");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message, "missing field `signing_key_id`");
  // Null counts as a payload that is present, and the unknown member "x" is ignored.
  auto null_payload = record::from_text<requests::SignedEnvelope>(
      R"({"signing_key_id":"k","ed25519_sig_b64":"s","payload":null,"x":1})");
  ASSERT_TRUE(null_payload) << null_payload.error().text();
  EXPECT_TRUE(null_payload->payload.is_null());

  // Both lists read as empty when absent, but an element that is present must be a valid id, so
  // "nope" fails the whole record.
  auto meta = record::from_text<requests::IndexMeta>(R"({"name":"x"})");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->deprecated_preset_ids.empty() && meta->supersedes.empty());
  EXPECT_FALSE(record::from_text<requests::IndexMeta>(R"({"deprecated_preset_ids":["nope"]})"));
}

// Holds only where the production manifest is linked in. A change to the built-in keys, their
// order or their windows has to be made in these expectations too.
TEST(TrustManifest, BuiltInManifestHoldsTheThreeKeysInOrder) {
  const auto& store = trust::baked_trust_store();
  ASSERT_EQ(store.size(), 3u);
  EXPECT_EQ(store[0].key_id, "vantrel-meta-key-1");
  EXPECT_EQ(store[0].role, KeyRole::MetaIndex);
  EXPECT_EQ(store[1].key_id, "vantrel-vendor-key-1");
  EXPECT_EQ(store[1].role, KeyRole::VendorBundle);
  EXPECT_EQ(store[1].valid_until, trust_at("2027-01-01T00:00:00Z"));
  EXPECT_EQ(store[2].key_id, "vantrel-root-key-1");
  EXPECT_EQ(store[2].role, KeyRole::Root);
  for (const auto& k : store) EXPECT_EQ(k.valid_from, trust_at("2026-01-01T00:00:00Z"));
  // Compares addresses, not contents: a second parse would give an equal store somewhere else.
  EXPECT_EQ(&store, &trust::baked_trust_store());
}

TEST(TrustManifest, DefectiveManifestsStopWithTheirMessages) {
  const std::string key =
      R"({"key_id":"k","public_key_b64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","role":"root",)"
      R"("valid_from":"2026-01-01T00:00:00Z","valid_until":"2030-01-01T00:00:00Z"})";
  EXPECT_EQ(trust::load_trust_manifest(R"({"schema_version":2,"keys":[]})").error(),
            "unknown trust manifest schema");
  // Version 2 reads well and is then refused as unknown, while -1 already fails the reading and
  // gets the parse message.
  EXPECT_EQ(trust::load_trust_manifest(R"({"schema_version":-1,"keys":[]})").error(),
            "baked-in trust manifest must parse");
  EXPECT_EQ(trust::load_trust_manifest(R"({"schema_version":1,"keys":[{"key_id":"k"}]})").error(),
            "baked-in trust manifest must parse");
  // "!" is outside the base64 alphabet, and the text keeps its 44 characters, so only that
  // character is wrong.
  std::string bad = key;
  bad.replace(bad.find("AAAA"), 4, "A!AA");
  EXPECT_EQ(trust::load_trust_manifest(R"({"schema_version":1,"keys":[)" + bad + "]}").error(),
            "baked trust key must be valid base64");
  // A key of another length is kept as the all-zero key, which no signature verifies against.
  std::string short_key = key;
  short_key.replace(short_key.find("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), 44, "AAAA");
  auto store = trust::load_trust_manifest(R"({"schema_version":1,"keys":[)" + short_key + "]}");
  ASSERT_TRUE(store);
  Signer s;
  requests::SignedEnvelope env{"k", s.sign(record::Value::object()), record::Value::object()};
  // Id, role and time all fit the stored key, so the refusal comes from the signature check and
  // not from the trust rules.
  auto r = trust::verify_signed(env, KeyRole::Root, *store, trust_at("2026-06-01T00:00:00Z"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "signature invalid: ed25519: signature does not verify with this key");
}

// Binary mode keeps the bytes of an executable unchanged. A file that cannot be opened gives an
// empty text, which the manifest parse below refuses.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test keys' private halves are in the tree, so none of them may ever be trusted by a build
// that ships.
TEST(TrustManifest, NoTestKeyInTheProductionManifestOrTheReleaseBinary) {
  auto test_manifest =
      slurp(fs::path(AGENT_SOURCE_DIR) / "tests/support/lumen/keys/test_manifest.json");
  auto test_store = trust::load_trust_manifest(test_manifest);
  ASSERT_TRUE(test_store) << test_store.error();
  ASSERT_EQ(test_store->size(), 3u);
  fs::path binary = fs::path(AGENT_BINARY_DIR) / "apps/agent/vantrel-slicer-agent";
  // Without a built agent the search runs over an empty text and finds nothing, so the binary part
  // counts only after the agent has been built.
  std::string release = fs::exists(binary) ? slurp(binary) : std::string();
  auto production = std::string(trust::trust_manifest_text());
  // Read again as the plain record because the store keeps decoded bytes, while the searches need
  // the base64 text.
  auto manifest = *record::from_text<requests::TrustManifest>(test_manifest);
  for (const auto& k : manifest.keys) {
    EXPECT_EQ(production.find(k.public_key_b64), std::string::npos) << k.key_id;
    EXPECT_EQ(release.find(k.public_key_b64), std::string::npos) << k.key_id;
    // The pointer difference is the index of k, and both lists come from the same text in the same
    // order, so it selects the decoded form of k. Comparing bytes also catches a key the text
    // search would miss, such as one with "/" written as an escape in the JSON.
    for (const auto& p : trust::baked_trust_store())
      EXPECT_NE(p.public_key, (*test_store)[&k - &manifest.keys[0]].public_key);
  }
}

}  // namespace
