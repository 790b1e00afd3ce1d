#pragma once
// The JSON value tree every record crosses a boundary as.
//
// nlohmann::json is used as a container only: its object is a std::map, so keys iterate in
// ascending byte order, and it keeps unsigned, signed and float numbers apart. Its own parser,
// dump and operator== do not follow the agent's rules; use record::parse, record::to_compact
// and record::typed_equal instead.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace record {

using Value = nlohmann::json;

// Equality in which the number kinds count: 1 (unsigned) is not 1.0 (float) and not a signed 1
// either... except that a signed and an unsigned integer of the same value are equal, since the
// reader never makes a signed integer of a non-negative number. Floats compare by value
// (0.0 == -0.0, NaN never equals anything).
bool typed_equal(const Value& a, const Value& b);

// How an error text names the value it found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_found(const Value& v);

}  // namespace record
