/*
 * Checks the scrubbers and the line redaction on exact input and output pairs. The home folder is
 * read from HOME at each call, so HomeGuard can change it for one scope and the next scrub sees
 * the new value.
 */
#include "telemetry/scrub.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "telemetry/redaction.hpp"

namespace {

class HomeGuard {
 public:
  explicit HomeGuard(const char* value) {
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", value, 1);
  }
  ~HomeGuard() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(ScrubText, Replacements) {
  HomeGuard home("/home/alice");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"nothing personal here", "nothing personal here"},
      {"mail bob@example.com now", "mail <EMAIL> now"},
      {"bob@printer.local", "<EMAIL>"},
      {"at 198.51.100.20:7125", "at <IP>:7125"},
      {"v 999.999.999.999", "v <IP>"},
      {"1.2.3.4.5", "<IP>.5"},
      {"user@203.0.113.1", "user@<IP>"},
      // Arabic-Indic digits are decimal digits too.
      {"\xD9\xA1.\xD9\xA2.\xD9\xA3.\xD9\xA4", "<IP>"},
      // A Cyrillic letter is a word character: no boundary, no address.
      {"\xD0\x96"
       "1.2.3.4",
       "\xD0\x96"
       "1.2.3.4"},
      {"http://voron.local:7125/x", "http://<HOST>:7125/x"},
      {"(voron.local)", "(<HOST>)"},
      {"ends voron.local", "ends <HOST>"},
      {"a.b.local,", "a.<HOST>,"},
      {"Printer.local:80", "Printer.local:80"},
      {"voron.locals voron.local-x voron.local.x", "voron.locals voron.local-x voron.local.x"},
      {"voron.local\xC2\x85", "<HOST>\xC2\x85"},  // NEL is white space
      {"voron.local\x0B", "<HOST>\x0B"},
      {"/home/alice/models/a.stl", "<HOME>/models/a.stl"},
      {"/HOME/alice/x", "/HOME/alice/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry::scrub_text(c.in), c.out) << c.in;
}

TEST(ScrubText, HomeOfSlashOrTrailingSlash) {
  {
    HomeGuard home("/");
    EXPECT_EQ(telemetry::scrub_text("/usr/lib/x"), "/usr/lib/x");
  }
  {
    // The home is trimmed to "/home/bob", so the slash before "x" is not part of the match and
    // stays.
    HomeGuard home("/home/bob/");
    EXPECT_EQ(telemetry::scrub_text("/home/bob/x"), "<HOME>/x");
  }
}

TEST(ScrubValue, ScrubsTextsNotKeys) {
  auto in = record::Value::parse(R"({"a@b.io":["x@y.com",1,null],"n":{"h":"1.2.3.4"}})");
  auto out = telemetry::scrub_value(in);
  EXPECT_EQ(out, record::Value::parse(R"({"a@b.io":["<EMAIL>",1,null],"n":{"h":"<IP>"}})"));
}

TEST(RedactLines, CredentialWordsReplaceTheWholeLine) {
  // "bearer " counts only with its space, so "ok Bearer" at the end of a line stays, and the empty
  // line is kept.
  EXPECT_EQ(telemetry::redact_lines("Authorization header present\nx-api-key set\nok Bearer\n\n"
                                    "Tokenizer ready\nsecrets\ncookie\nplain"),
            "<REDACTED SENSITIVE DIAGNOSTIC>\n<REDACTED SENSITIVE DIAGNOSTIC>\nok Bearer\n\n"
            "<REDACTED SENSITIVE DIAGNOSTIC>\n<REDACTED SENSITIVE DIAGNOSTIC>\n"
            "<REDACTED SENSITIVE DIAGNOSTIC>\nplain");
}

}  // namespace
