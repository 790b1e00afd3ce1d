#pragma once
// Redaction of diagnostic lines before logs leave the machine in evidence bundles: a line that
// mentions a credential in any way is replaced whole.
#include <string>
#include <string_view>

namespace telemetry {

inline constexpr std::string_view kRedactedLine = "<REDACTED SENSITIVE DIAGNOSTIC>";

// The line, or kRedactedLine when its ASCII-lower-cased form contains "authorization",
// "bearer ", "token", "password", "api_key", "api-key", "secret" or "cookie" anywhere.
std::string redact_line(std::string_view line);

// Each line (split at "\n") redacted; line count and order kept.
std::string redact_lines(std::string_view text);

}  // namespace telemetry
