#pragma once
// Number layouts. Every layout uses the shortest digit string that reads back to the same
// double; they differ only in where the point and the exponent go.
#include <cstdint>
#include <string>
#include <string_view>

namespace record {

// JSON layout of results, events, records and setting values: plain decimal with at least one
// fraction digit while the magnitude is in [1e-5, 1e16), exponent form with an explicit sign
// outside it (1.0, 0.00001, 1000000000000000.0, 1e+16, 1e-6, 1.5e-7). Not finite: "null".
void append_json_double(std::string& out, double v);
std::string json_double(double v);

// Plain positional layout of error texts: never an exponent, no ".0" on integral values
// (300, 0.05, 100000000000000000000, -0). Not finite: "NaN", "inf", "-inf".
void append_plain_double(std::string& out, double v);
std::string plain_double(double v);

// Debug layout: a fraction digit always (300.0), exponent form without sign at and above 1e16
// and below 1e-4 (1e16, 5e-5, 1.5e-7).
void append_debug_double(std::string& out, double v);
std::string debug_double(double v);

// Signed delta: the plain layout with its sign always shown (+5, +2.5, -10, +0).
std::string signed_delta(double v);

// The found-value form of error texts: plain layout, with ".0" added when it has no point
// ("floating point `2.0`").
void append_found_double(std::string& out, double v);

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

}  // namespace record
