/*
 * Tests the start-up's input handling without starting an agent: the Lumen URL rule, the on/off
 * reading of feature flags, and the command line parser.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "main/cli.hpp"
#include "main/flags.hpp"
#include "main/lumen_url.hpp"

namespace {

// Returns the error's message, or "accepted" when nothing was thrown, so an unexpected success
// shows up as a plain text mismatch. An exception of another type is not caught and fails the
// test.
std::string resolve_error(const std::optional<std::string>& url, bool accept, bool risk) {
  try {
    startup::resolve_lumen_url(url, accept, risk);
  } catch (const base::Error& e) {
    return e.message();
  }
  return "accepted";
}

TEST(LumenUrl, DefaultAndMakerHostsNeedNoFlags) {
  EXPECT_EQ(startup::kDefaultLumenUrl.size(), 42u);
  EXPECT_EQ(startup::resolve_lumen_url(std::nullopt, false, false), startup::kDefaultLumenUrl);
  EXPECT_EQ(startup::resolve_lumen_url("https://mirror.vantrel.example/bundles", false, false),
            "https://mirror.vantrel.example/bundles/");
  // Covers two steps at once: the host is matched and written back in lower case, and the missing
  // path becomes "/".
  EXPECT_EQ(startup::resolve_lumen_url("https://A.Vantrel.Example", false, false),
            "https://a.vantrel.example/");
  EXPECT_EQ(startup::resolve_lumen_url("https://cdn.vantrel.example/x/y/", false, false),
            "https://cdn.vantrel.example/x/y/");
}

TEST(LumenUrl, OtherHostsNeedBothFlags) {
  const std::string need = " requires --accept-new-lumen-url --i-understand-risk";
  // The last three are near misses of the maker rule: the bare domain without a subdomain, a name
  // that ends in the domain with no dot before it, and the domain as a mere prefix of another
  // host.
  for (const char* url : {"https://other.example/x", "https://vantrel.example/x",
                          "https://evilvantrel.example/x", "https://vantrel.example.evil/x"}) {
    // The message quotes the URL as it was given, before normalization, so no "/" is added to the
    // expected text.
    EXPECT_EQ(resolve_error(url, false, false), std::string("non-default lumen url ") + url + need);
    EXPECT_EQ(resolve_error(url, true, false), std::string("non-default lumen url ") + url + need);
    EXPECT_EQ(resolve_error(url, false, true), std::string("non-default lumen url ") + url + need);
  }
  EXPECT_EQ(startup::resolve_lumen_url("https://other.example/x", true, true),
            "https://other.example/x/");
  // With both flags, plain http, an IP address and a port pass too, and the port is kept.
  EXPECT_EQ(startup::resolve_lumen_url("http://127.0.0.1:8080", true, true),
            "http://127.0.0.1:8080/");
}

TEST(LumenUrl, TextThatIsNoUrl) {
  // Both flags are set, so the host rule cannot be what refuses these. Even the maker's own host
  // fails without a scheme, because the parser wants an absolute URI.
  for (const char* text : {"no url at all", "::nope", "cdn.vantrel.example/x", ""}) {
    std::string error = resolve_error(std::string(text), true, true);
    EXPECT_EQ(error, std::string("invalid --lumen-url ") + text + ": mismatch");
  }
}

TEST(FeatureFlags, TrimmedAndCaseInsensitive) {
  using startup::flag_off_only_for_no;
  using startup::flag_on_only_for_yes;
  EXPECT_TRUE(flag_on_only_for_yes("  YES "));
  EXPECT_TRUE(flag_on_only_for_yes("1"));
  EXPECT_TRUE(flag_on_only_for_yes("True"));
  // Text that is not a known yes, such as "2" or "enabled", counts as off here.
  EXPECT_FALSE(flag_on_only_for_yes("2"));
  EXPECT_FALSE(flag_on_only_for_yes("enabled"));
  EXPECT_FALSE(flag_on_only_for_yes(""));
  EXPECT_FALSE(flag_on_only_for_yes(std::nullopt));
  EXPECT_TRUE(flag_off_only_for_no(""));
  EXPECT_TRUE(flag_off_only_for_no(std::nullopt));
  // The opposite default: only a known no switches this kind off, so unknown text leaves it on.
  EXPECT_TRUE(flag_off_only_for_no("anything"));
  EXPECT_FALSE(flag_off_only_for_no("oFf"));
  EXPECT_FALSE(flag_off_only_for_no(" 0\t"));
  EXPECT_FALSE(flag_off_only_for_no("NO"));
  ::setenv(startup::kIdexVariable, "\xff", 1);  // not valid UTF-8: as if unset
  // This flag is on when its variable is unset, so the unreadable value must give true as well.
  EXPECT_TRUE(startup::idex_dual_extruder_enabled());
  ::unsetenv(startup::kIdexVariable);
}

TEST(CommandLineParsing, GlobalOptionsOnEitherSide) {
  // Options are placed before and after the command on purpose. The value "u" is no URL, yet it
  // parses, since the text is checked later by resolve_lumen_url.
  auto parsed = startup::parse_cli(
      {"--accept-new-lumen-url", "run", "--lumen-url", "u", "--i-understand-risk"});
  ASSERT_TRUE(std::holds_alternative<startup::Cli>(parsed));
  const auto& cli = std::get<startup::Cli>(parsed);
  EXPECT_EQ(cli.command, startup::CliCommand::Run);
  EXPECT_EQ(cli.lumen_url, "u");
  EXPECT_TRUE(cli.accept_new_lumen_url);
  EXPECT_TRUE(cli.i_understand_risk);

  auto info = startup::parse_cli({"info"});
  ASSERT_TRUE(std::holds_alternative<startup::Cli>(info));
  EXPECT_EQ(std::get<startup::Cli>(info).command, startup::CliCommand::Info);
  EXPECT_FALSE(std::get<startup::Cli>(info).lumen_url);

  // An option without its value ends in an exit with status 2, while asking for help exits with 0
  // and prints to stdout.
  auto missing_value = startup::parse_cli({"run", "--lumen-url"});
  ASSERT_TRUE(std::holds_alternative<startup::CliExit>(missing_value));
  EXPECT_EQ(std::get<startup::CliExit>(missing_value).status, 2);

  auto help = startup::parse_cli({"help"});
  ASSERT_TRUE(std::holds_alternative<startup::CliExit>(help));
  EXPECT_EQ(std::get<startup::CliExit>(help).status, 0);
  EXPECT_TRUE(std::get<startup::CliExit>(help).to_stdout);
  EXPECT_NE(std::get<startup::CliExit>(help).text.find(
                "Run the agent (default startup mode for system service)"),
            std::string::npos);
}

}  // namespace
