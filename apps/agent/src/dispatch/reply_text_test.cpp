#include "dispatch/reply_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReplyText, ErrorMemberOrTheBodyCutToTwoHundredCharacters) {
  EXPECT_EQ(dispatch::error_text_from_body(R"({"error":"quota exceeded"})"), "quota exceeded");
  EXPECT_EQ(dispatch::error_text_from_body(R"({"error":5})"), R"({"error":5})");

  EXPECT_EQ(dispatch::error_text_from_body(std::string(300, 'x')), std::string(200, 'x'));
  std::string cyrillic;
  for (int i = 0; i < 250; ++i) cyrillic += "ж";  // two bytes each
  const auto cut = dispatch::error_text_from_body(cyrillic);
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_EQ(cut, cyrillic.substr(0, 400));
}

TEST(ReplyText, EnumeratedArgumentsAreReadByExactName) {
  using nlohmann::json;
  EXPECT_EQ(dispatch::kind_param(json{{"kind", "Filament"}}, "kind"), record::PresetKind::Filament);
  EXPECT_EQ(dispatch::kind_param(json{{"kind", "filament"}}, "kind"), std::nullopt);
  EXPECT_EQ(dispatch::kind_param(json{{"kind", nullptr}}, "kind"), std::nullopt);
  EXPECT_EQ(dispatch::kind_param(json::object(), "kind"), std::nullopt);
  EXPECT_EQ(dispatch::scope_param(json{{"scope", {{"Machine", nullptr}}}}, "scope"),
            record::SettingScope::Machine);
  EXPECT_EQ(dispatch::external_format_param(json{{"f", "prusa"}}, "f"),
            record::ExternalFormat::Prusa);
  EXPECT_EQ(dispatch::external_format_param(json{{"f", "Prusa"}}, "f"), std::nullopt);
  for (const json& v : {json(-1), json(4294967296), json(1.0), json("1"), json(true)}) {
    EXPECT_EQ(dispatch::u32_param(json{{"n", v}}, "n"), std::nullopt) << v.dump();
  }
  EXPECT_EQ(dispatch::u32_param(json{{"n", 4294967295u}}, "n"), 4294967295u);
  EXPECT_EQ(dispatch::u32_param(json{{"n", 0}}, "n"), 0u);
}

}  // namespace
