/*
 * Matches credential words against a lower-cased copy of each line, so kWords must stay in lower
 * case, while a line without a match is returned in its original case.
 */
#include "telemetry/redaction.hpp"

namespace telemetry {

std::string redact_line(std::string_view line) {
  static constexpr std::string_view kWords[] = {"authorization", "bearer ", "token",  "password",
                                                "api_key",       "api-key", "secret", "cookie"};
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : kWords) {
    if (lower.find(word) != std::string::npos) return std::string(kRedactedLine);
  }
  return std::string(line);
}

std::string redact_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    // A final "\n" leaves one empty last line: "a\n" is handled as "a" and "", which gives "a\n"
    // again.
    std::size_t end = text.find('\n', start);
    out += redact_line(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace telemetry
