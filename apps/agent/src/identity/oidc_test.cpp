/*
 * Pins the exact text and bytes that the sign-in helpers produce and the malformed input they
 * refuse, without any network. Most cases call one pure function with literals. The id_token cases
 * wrap a JSON payload as a token through the jwt helper and read it back through the claim
 * decoders. Expected URLs, forms and error messages are compared whole, so a change of order,
 * escaping or wording shows up here.
 */
#include "identity/oidc.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "record/record.hpp"

namespace identity {
namespace {

// Only the middle part varies. The last part is no real signature, which works because the claim
// readers do not check one.
std::string jwt(std::string_view payload_json) {
  return "eyJhbGciOiJub25lIn0." + oidc::base64url_encode(payload_json) + ".sig";
}

// S256 of a verifier, as computed independently (SHA-256, base64url without padding).
TEST(Oidc, ChallengeOfTheKnownVerifier) {
  EXPECT_EQ(oidc::code_challenge("dBjftJeZ4CVP-mJ92K9xHBDrDy5nFJ8rdSy4jx8Yx1Q"),
            "kyIZQmwUg2uV5pg11-69kq12sqAusUgtCukImlDLAVU");
}

// Compares the whole URL, so pair order and form escaping count: a space becomes "+" and a colon
// "%3A". The random values are taken from the request itself, and the challenge is recomputed from
// its verifier.
TEST(Oidc, AuthorizationRequestCarriesTheEightPairsInOrder) {
  auto req = oidc::build_authorize_request("client id:1", IdentityConfig::default_scopes(),
                                           "https://idp.example/authorize/",
                                           "http://127.0.0.1:5555/callback");
  ASSERT_TRUE(req.has_value());
  // Unpadded Base64url carries 6 bits a character: 64 bytes are 512 bits and need 86 characters,
  // while 32 bytes are 256 bits and need 43.
  EXPECT_EQ(req->code_verifier.size(), 86u);
  EXPECT_EQ(req->state.size(), 43u);
  EXPECT_EQ(req->nonce.size(), 43u);
  const std::regex alphabet("[A-Za-z0-9_-]+");
  for (const auto* v : {&req->code_verifier, &req->state, &req->nonce}) {
    EXPECT_TRUE(std::regex_match(*v, alphabet)) << *v;
  }
  const std::string expected =
      "https://idp.example/authorize/?response_type=code&client_id=client+id%3A1"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback"
      "&scope=openid+email+profile+revazi%3Aai+revazi%3Acatalog+offline_access&state=" +
      req->state + "&nonce=" + req->nonce +
      "&code_challenge=" + oidc::code_challenge(req->code_verifier) + "&code_challenge_method=S256";
  EXPECT_EQ(req->url, expected);

  // A second request must share none of the three random values with the first, or an answer to
  // one attempt could pass for another's.
  auto again = oidc::build_authorize_request("c", {"openid"}, "https://idp.example/a", "r");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->state, req->state);
  EXPECT_NE(again->nonce, req->nonce);
  EXPECT_NE(again->code_verifier, req->code_verifier);
}

// The new pairs join an existing query with "&" instead of "?", and go before the fragment, since
// anything after "#" is not sent to the server.
TEST(Oidc, AuthorizationEndpointQueryAndFragmentAreKept) {
  auto with_query =
      oidc::build_authorize_request("c", {"openid"}, "https://i.example/a?x=1#f", "r");
  ASSERT_TRUE(with_query.has_value());
  EXPECT_TRUE(with_query->url.starts_with("https://i.example/a?x=1&response_type=code&"));
  EXPECT_TRUE(with_query->url.ends_with("code_challenge_method=S256#f"));
}

// Covers other schemes, a space, a control character, a relative path, an empty host and a user
// name before the host. Each one fails before any URL is built for the browser.
TEST(Oidc, OnlyHttpAuthorizationEndpointsReachTheBrowser) {
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "https://a b/c",
                          "https://idp.example/\x01", "/relative", "https://", "https://u@h/"}) {
    auto req = oidc::build_authorize_request("c", {"openid"}, bad, "r");
    ASSERT_FALSE(req.has_value()) << bad;
    EXPECT_EQ(req.error().text(),
              "authorization flow failed: authorization_endpoint is not an http(s) URL");
  }
}

// The first form has no refresh token and the second no code, redirect or verifier; their names
// must be missing altogether, not written with empty values. Form escaping applies to values, so
// "&" and "=" inside the code cannot start another pair, and "~" becomes "%7E".
TEST(Oidc, TokenFormsHoldExactlyTheirPairs) {
  TokenRequestForm code{"authorization_code", "a&b=c", "http://127.0.0.1:1/callback", "cid", "v~",
                        std::nullopt};
  EXPECT_EQ(code.encode(),
            "grant_type=authorization_code&code=a%26b%3Dc&redirect_uri=http%3A%2F%2F127.0.0.1%3A1"
            "%2Fcallback&client_id=cid&code_verifier=v%7E");
  TokenRequestForm refresh{"refresh_token", std::nullopt, std::nullopt, "cid", std::nullopt, "r t"};
  EXPECT_EQ(refresh.encode(), "grant_type=refresh_token&client_id=cid&refresh_token=r+t");
}

TEST(Oidc, IdTokenClaims) {
  // A token of only two parts is still read: the payload is what counts, not the presence of a
  // signature part.
  auto two_parts = oidc::decode_id_token_claims("h." + oidc::base64url_encode(R"({"sub":"u1"})"));
  EXPECT_EQ(two_parts.sub, "u1");
  // A null claim reads as absent, and claims without a field here, such as exp, are ignored.
  auto full = oidc::decode_id_token_claims(
      jwt(R"({"sub":"u","email":null,"name":"N","exp":5,"aud":["a"],"nonce":"n"})"));
  EXPECT_EQ(full.sub, "u");
  EXPECT_FALSE(full.email.has_value());
  EXPECT_EQ(full.nonce, "n");
  // Unreadable in any way: every claim absent.
  for (const std::string& bad :
       {jwt(R"({"sub":5})"), jwt(R"({"sub":"a","sub":"b"})"), std::string("nodots"),
        std::string("h.eyJzdWIiOiJ1In0=.s"), jwt("not json")}) {
    // The cases are a sub that is a number, a repeated key, a text without dots, a payload with
    // "=" padding and a payload that is not JSON.
    EXPECT_FALSE(oidc::decode_id_token_claims(bad).sub.has_value()) << bad;
  }
  EXPECT_FALSE(oidc::decode_id_token_claims(std::nullopt).sub.has_value());
  // The subject alone is enough to make a user; the other fields are then written as null.
  auto user = oidc::user_from_claims(oidc::decode_id_token_claims(jwt(R"({"sub":"only"})")));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(core::to_value(*user).dump(),
            R"({"email":null,"name":null,"preferred_username":null,"sub":"only"})");

  // A single audience text gives a list of one, so callers search the list in both cases.
  auto binding = oidc::decode_id_token_binding(jwt(R"({"iss":"https://i/","aud":["x","y"]})"));
  EXPECT_EQ(binding.iss, "https://i/");
  EXPECT_EQ(binding.aud, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(oidc::decode_id_token_binding(jwt(R"({"aud":"x"})")).aud,
            std::vector<std::string>{"x"});
}

TEST(Oidc, SmallHelpers) {
  // An issuer with or without its final slash gives the same discovery URL, with no doubled slash.
  EXPECT_EQ(oidc::discovery_url("https://i.example/app/"),
            "https://i.example/app/.well-known/openid-configuration");
  EXPECT_EQ(oidc::discovery_url("https://i.example/app"),
            "https://i.example/app/.well-known/openid-configuration");
  // The limit counts the kept bytes, not the dots: a limit of 5 gives 8 bytes here, while a text
  // of exactly 5 is left alone.
  EXPECT_EQ(oidc::truncate("abcdef", 5), "abcde...");
  EXPECT_EQ(oidc::truncate("abcde", 5), "abcde");
  EXPECT_EQ(oidc::truncate("abcdé", 5), "abcd...");  // é is two bytes
  EXPECT_EQ(oidc::random_url_token(64).size(), 86u);
  EXPECT_EQ(oidc::base64url_decode(oidc::base64url_encode("\xff\xfe\x01")), "\xff\xfe\x01");
}

// A token's parts decode only in their one URL-safe, unpadded spelling.
TEST(Oidc, Base64UrlDecodesTheOneSpellingOnly) {
  // Two characters hold 12 bits for one byte, so 4 are left over and must be zero. Q is 16
  // (010000) and R is 17 (010001): "QQ" leaves 0000 and gives "A", while "QR" leaves 0001 and is
  // refused.
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"QQ", "A"},
      {"QUI", "AB"},
      {"QUJD", "ABC"},
      {"-_8", "\xfb\xff"},
      {"QR", std::nullopt},    // unused bits set
      {"QUJ", std::nullopt},   // unused bits set
      {"QUK", std::nullopt},   // unused bits set
      {"QQ==", std::nullopt},  // padding
      {"Q", std::nullopt},     // a lone character
      {"QUJDR", std::nullopt},
      {"+/8", std::nullopt},  // the standard alphabet
      {"QU I", std::nullopt},
      {"n\x8dNn", std::nullopt},  // a byte above 0x7F, which libsodium alone reads as a letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oidc::base64url_decode(c.text), c.bytes) << c.text;
  }
  for (std::string bytes : {"", "A", "AB", "ABC", "\xfb\xff\x00\x10"}) {
    const std::string text = oidc::base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
    EXPECT_EQ(oidc::base64url_decode(text), bytes) << text;
  }
  EXPECT_EQ(oidc::base64url_encode("\xfb\xff"), "-_8");
}

TEST(Oidc, TokenReplyReading) {
  // A null optional field is absent, and the unknown field "x" does not fail the read.
  auto only = record::from_text<TokenResponse>(R"({"access_token":"a","expires_in":null,"x":1})");
  ASSERT_TRUE(only.has_value());
  EXPECT_FALSE(only->expires_in.has_value());
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"(["a"])",
       "invalid length 1, expected struct TokenResponse with 6 elements at line 1 column 5"},
      {R"({"access_token":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"access_token":"a","expires_in":3600.0})",
       "invalid type: floating point `3600.0`, expected i64 at line 1 column 39"},
      {R"({"access_token":"a","access_token":"b"})",
       "duplicate field `access_token` at line 1 column 34"},
  };
  // The position is part of the expected text, so these cases also pin where in the input each
  // error is reported.
  for (const auto& c : cases) {
    auto r = record::from_text<TokenResponse>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // A missing field is noticed at the closing brace, column 30. The token_endpoint is missing too,
  // but issuer is the one named.
  auto meta = record::from_text<ProviderMetadata>(R"({"authorization_endpoint":"a"})");
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().text(), "missing field `issuer` at line 1 column 30");
}

// A token the header cannot carry whole, or one of separators alone, must never be stored.
TEST(Oidc, SendableTokens) {
  for (std::string_view token : {"a", "eyJ.eyJ.sig", "a.b", "A-Z_0~9+/=", "!"}) {
    EXPECT_TRUE(oidc::is_sendable_token(token)) << token;
  }
  // The explicit length 3 keeps the NUL inside the view; built from the literal alone it would end
  // after "a".
  for (std::string_view token :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a\r\nb"), std::string_view("a\nb"), std::string_view("a\rb"),
        std::string_view("a\0b", 3), std::string_view("a b"), std::string_view("a\tb"),
        std::string_view("a\x7f"), std::string_view("t\xc3\xa9")}) {
    EXPECT_FALSE(oidc::is_sendable_token(token)) << token;
  }
}

// "Bearer " and the token fill an 8 KiB header at most.
TEST(Oidc, AccessTokensFitAHeaderOfCommonSize) {
  // "Bearer " takes 7 bytes, so a token of 8185 bytes fills 8192 exactly and is accepted, while
  // one of 8186 bytes is refused.
  for (const std::size_t size : {oidc::kMaxAccessTokenBytes, oidc::kMaxAccessTokenBytes + 1}) {
    auto read = oidc::read_token_reply(
        200, R"({"access_token":")" + std::string(size, 'a') + R"(","refresh_token":"r"})");
    if (size == oidc::kMaxAccessTokenBytes) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(("Bearer " + read->access_token).size(), 8192u);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text(),
                "token exchange failed: decode token response: access_token of 8186 bytes is "
                "longer than a request header of 8 KiB can carry");
    }
  }
}
}  // namespace
}  // namespace identity
