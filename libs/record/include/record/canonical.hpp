#pragma once
// Canonical JSON of signed documents: no whitespace, object keys in ascending byte order,
// strings escaped as the writers do, integers in decimal, and no floats at all.
#include <expected>
#include <string>

#include "record/value.hpp"

namespace record {

// Error text: "canonical-json forbids float values: " and the number in the debug layout.
std::expected<std::string, std::string> to_canonical_string(const Value& v);
std::expected<void, std::string> write_canonical(const Value& v, std::string& out);
std::string float_error(double v);

}  // namespace record
