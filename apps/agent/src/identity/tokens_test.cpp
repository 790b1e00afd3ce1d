#include "identity/tokens.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/keystore.hpp"
#include "identity/oidc.hpp"

namespace identity {
namespace {

Tokens sample(record::DateTime at) {
  return Tokens{"acc", std::nullopt, std::string("idt"), "Bearer", "openid", at};
}

TEST(Tokens, StoredTextAndExpiryLayout) {
  EXPECT_EQ(tokens_text(sample(record::DateTime::from_unix(1700000000))),
            R"({"access_token":"acc","refresh_token":null,"id_token":"idt","token_type":"Bearer",)"
            R"("scope":"openid","expires_at":"2023-11-14T22:13:20Z"})");
  struct Case {
    std::uint32_t nanos;
    const char* suffix;
  } cases[] = {{500'000'000, ".500Z"}, {1'000, ".000001Z"}, {1, ".000000001Z"}};
  for (const auto& c : cases) {
    auto text = tokens_text(sample(record::DateTime::from_unix(1700000000, c.nanos)));
    EXPECT_NE(text.find(std::string("20") + c.suffix), std::string::npos) << text;
    auto back = parse_tokens_text(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, sample(record::DateTime::from_unix(1700000000, c.nanos)));
  }
}

TEST(Tokens, ReadingRules) {
  auto offset = parse_tokens_text(
      R"({"access_token":"a","token_type":"t","scope":"","expires_at":"2024-01-01T03:00:00+03:00"})");
  ASSERT_TRUE(offset.has_value());
  EXPECT_FALSE(offset->refresh_token.has_value());
  EXPECT_NE(tokens_text(*offset).find("2024-01-01T00:00:00Z"), std::string::npos);
  auto no_scope = parse_tokens_text(
      R"({"access_token":"a","token_type":"t","expires_at":"2024-01-01T00:00:00Z"})");
  ASSERT_FALSE(no_scope.has_value());
  EXPECT_EQ(no_scope.error(), "missing field `scope` at line 1 column 73");
  EXPECT_FALSE(parse_tokens_text(tokens_text(sample({})) + " x").has_value());
}

TEST(Tokens, ExpiryCountsWholeSecondsTruncated) {
  const record::DateTime now = record::DateTime::from_unix(1000, 0);
  struct Case {
    record::DateTime at;
    bool within60;
  } cases[] = {
      {record::DateTime::from_unix(1060, 500'000'000), true},  // 60.5 s
      {record::DateTime::from_unix(1060, 900'000'000), true},  // 60.9 s
      {record::DateTime::from_unix(1061, 0), false},           // 61 s
      {record::DateTime::from_unix(999, 100'000'000), true},   // past
  };
  for (const auto& c : cases) EXPECT_EQ(sample(c.at).expires_within(60, now), c.within60);
  EXPECT_EQ(sample(record::DateTime::from_unix(1000, 500'000'000)).seconds_left(now), 0);
  EXPECT_EQ(sample(record::DateTime::from_unix(999, 100'000'000)).seconds_left(now), 0);
}

TEST(Tokens, FromResponseDefaults) {
  const record::DateTime now = record::DateTime::from_unix(5000, 7);
  auto t = Tokens::from_response(
      TokenResponse{"opaque", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      now);
  EXPECT_EQ(t.token_type, "Bearer");
  EXPECT_EQ(t.scope, "");
  EXPECT_EQ(t.expires_at, record::DateTime::from_unix(5300, 7));
  auto negative =
      Tokens::from_response(TokenResponse{"a", "bearer", -5, "r", std::nullopt, "s"}, now);
  EXPECT_EQ(negative.token_type, "bearer");
  EXPECT_TRUE(negative.expires_within(0, now));
}

TEST(Tokens, KeystoreEntryIsSealed) {
  auto dir = std::filesystem::temp_directory_path() / ("tokens_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = keystore::open(dir);
  ASSERT_TRUE(delete_tokens(*store).has_value());  // nothing stored: still fine
  auto none = load_tokens(*store);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  Tokens t = sample(record::DateTime::from_unix(1700000000, 123'456'789));
  t.access_token = "secret-access-token-value";
  ASSERT_TRUE(save_tokens(*store, t).has_value());
  std::ifstream in(dir / "identity_active.bin", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw.find("secret-access-token-value"), std::string::npos);
  auto back = load_tokens(*store);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, t);
  ASSERT_TRUE(delete_tokens(*store).has_value());
  EXPECT_FALSE(load_tokens(*store)->has_value());

  const std::string damaged = R"({"access_token":"a"})";
  keystore::put(*store, kTokensAccount,
                std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()));
  auto bad = load_tokens(*store);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "token storage error: deserialize tokens: missing field `token_type` at line 1 column "
            "20");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace identity
