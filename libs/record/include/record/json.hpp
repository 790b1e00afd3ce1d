#pragma once
// JSON text to value tree, and value tree to text.
//
// Reading: standard JSON (RFC 8259); whitespace is space, tab, LF and CR only; strings must be
// well-formed UTF-8; arrays and objects nest at most 127 deep (the 128th level fails with
// "recursion limit exceeded"); a repeated object key keeps its last value; anything but
// whitespace after the value fails with "trailing characters". Numbers keep their kind: a
// non-negative integer that fits 64 bits is unsigned, a negative one that fits is signed,
// anything else (fraction, exponent, -0, too large) a double. Errors carry line and column.
//
// Writing: objects come out in the value's key order (ascending bytes); doubles in the JSON
// layout of record/number.hpp, non-finite ones as null; strings escape only ", \ and the
// control characters, and an invalid UTF-8 sequence becomes U+FFFD (base::append_json_string),
// so the text written is always JSON; a binary value other than a number's text, and the
// discarded value, as null.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "record/error.hpp"
#include "record/value.hpp"

namespace record {

std::expected<Value, Error> parse(std::string_view text);
// The same with another nesting limit: `max_levels` levels are read, one more fails.
std::expected<Value, Error> parse(std::string_view text, int max_levels);
// A request's envelope: as parse with `max_levels`, but the top-level object's `id`, when a
// number that is not an integer of 64 bits, is kept as written (number_as_written) whatever its
// magnitude: an id goes back as it came, and one past what a double holds (1e400) is no reason
// to leave the request unread. A number past a double anywhere else still fails.
std::expected<Value, Error> parse_request(std::string_view text, int max_levels);

// The text of member `key`'s value in the JSON object that `text` holds (its last one, the one
// parse keeps), as it is written there; nothing when the text holds no object, the object has no
// such member, or the text does not parse.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);

// A number kept as the text it was written in, for a value that goes back out as it came in (a
// request's id): read as a double, 1e3 would come out as 1000.0 and 2^64 as
// 1.8446744073709552e+19. The writers write the text itself. `text` must be a JSON number.
Value number_as_written(std::string_view text);
// The text of a number_as_written value; nothing for any other value.
std::optional<std::string_view> number_written_text(const Value& v);

// Compact: no whitespace at all.
std::string to_compact(const Value& v);
void append_compact(std::string& out, const Value& v);

// Indented: two spaces per level, ": " after keys, "[]" and "{}" for empty containers, no
// final newline.
std::string to_indented(const Value& v);

// A JSON string literal of the text, escaped as above.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// The debug form of a text, as error texts quote what they found and as debug forms write
// text fields: double quotes; \" \\ \n \r \t \0; other invisible characters as \u{1f}.
std::string debug_quoted(std::string_view s);

}  // namespace record
