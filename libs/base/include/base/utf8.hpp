#pragma once
// UTF-8 helpers shared by the logger, the text writers, the JSON reader and the stores' text
// checks: the tree's one validator and one decoder.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// What a text check refuses besides ill-formed UTF-8.
struct Utf8Rules {
  // The ASCII bytes a JSON string must escape (below 0x20, '"' and '\\'): a text that passes
  // is written between quotes as it is.
  bool refuse_json_escapes = false;
};

// Whether `bytes` is well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF)
// within `rules`. NUL is a character like any other. Eight ASCII bytes are checked at a time: it
// runs over every string the agent sends and every one its JSON reader takes in.
bool is_valid_utf8(std::string_view bytes, Utf8Rules rules = {});

// Appends the UTF-8 form of a code point (at most U+10FFFF; a surrogate is written as it is).
void append_utf8(std::string& out, char32_t cp);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, one for each longest invalid
// prefix as next_code_point reads it (the tree's one policy: "\xE2\x82" is one U+FFFD, "\x80\x80"
// two).
std::string utf8_lossy(std::string_view bytes);

// Appends `text` as a JSON string (quotes, standard escapes, other control characters as
// \u00XX); invalid UTF-8 becomes U+FFFD as in utf8_lossy, so the output is always valid. The
// tree's one JSON string escaper: the logger, the record writer and the wire write through it.
void append_json_string(std::string& out, std::string_view text);

// Decodes the code point at `i` and advances past it; an invalid sequence decodes as U+FFFD
// and advances past its longest invalid prefix.
char32_t next_code_point(std::string_view text, std::size_t& i);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// Whether the text is empty or Unicode white space only.
bool is_blank(std::string_view text);

// The longest prefix of `text` within `max_bytes` bytes that ends on a character boundary: a
// cut inside a sequence backs off to the sequence's first byte.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// How much of a value that came from outside (a caller's text, a name it sent) an error text or
// a log line quotes: enough to recognise it, never the megabytes a message may carry.
inline constexpr std::size_t kExcerptBytes = 256;

// The text as it is when it is at most `max_bytes` long; else its utf8_prefix of `max_bytes`
// followed by an ellipsis ("…").
std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

// Code points in the text (an invalid sequence counts as one).
std::size_t count_code_points(std::string_view text);

// Equal but for the case of ASCII letters (URL schemes, header and host names); other bytes
// compare as they are.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace base
