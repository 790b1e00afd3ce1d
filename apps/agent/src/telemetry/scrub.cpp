#include "telemetry/scrub.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <re2/re2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace telemetry {
namespace {

// Shared compiled patterns: ICU's RegexPattern may be used by many threads at once, each with
// its own matcher.
std::unique_ptr<icu::RegexPattern> compile_icu(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, parse_error, status));
  if (U_FAILURE(status)) throw std::logic_error("scrub pattern does not compile");
  return compiled;
}

const RE2& email_pattern() {
  static const RE2 re("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}");
  return re;
}

// \d and \b are Unicode-aware here (any decimal digit; a boundary between Unicode word
// characters and others), which RE2 cannot do.
const icu::RegexPattern& ipv4_pattern() {
  static const auto re = compile_icu(u"\\b\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\b");
  return *re;
}

// ICU's \s lacks U+000B and U+0085, so the white space is spelled as the property; \z (not $)
// is the end of the text only.
const icu::RegexPattern& host_pattern() {
  static const auto re =
      compile_icu(u"\\b[a-z0-9][a-z0-9-]*\\.local(?<after>[\\p{White_Space}:/\\)\\],;\"']|\\z)");
  return *re;
}

std::string replace_all_icu(const icu::RegexPattern& pattern, const std::string& text,
                            const char16_t* replacement) {
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  if (U_FAILURE(status)) return text;
  icu::UnicodeString result = matcher->replaceAll(icu::UnicodeString(replacement), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace

std::string home_folder_text() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  // "/" as a home would turn every slash into "<HOME>".
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") home.clear();
  return home;
}

std::string scrub_home_dir(std::string_view text) {
  std::string out(text);
  std::string home = home_folder_text();
  if (home.empty()) return out;
  std::string result;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = out.find(home, pos);
    if (hit == std::string::npos) break;
    result.append(out, pos, hit - pos);
    result += "<HOME>";
    pos = hit + home.size();
  }
  if (pos == 0) return out;
  result.append(out, pos, std::string::npos);
  return result;
}

std::string scrub_text(std::string_view text) {
  std::string out = scrub_home_dir(text);
  if (out.find('@') != std::string::npos) RE2::GlobalReplace(&out, email_pattern(), "<EMAIL>");
  if (out.find('.') != std::string::npos) out = replace_all_icu(ipv4_pattern(), out, u"<IP>");
  if (out.find(".local") != std::string::npos) {
    out = replace_all_icu(host_pattern(), out, u"<HOST>${after}");
  }
  return out;
}

record::Value map_texts(const record::Value& value,
                        const std::function<std::string(std::string_view)>& map) {
  if (value.is_string()) return map(value.get_ref<const std::string&>());
  if (value.is_array()) {
    record::Value out = record::Value::array();
    for (const auto& item : value) out.push_back(map_texts(item, map));
    return out;
  }
  if (value.is_object()) {
    record::Value out = record::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = map_texts(it.value(), map);
    return out;
  }
  return value;
}

record::Value scrub_value(const record::Value& value) {
  return map_texts(value, [](std::string_view text) { return scrub_text(text); });
}

}  // namespace telemetry
