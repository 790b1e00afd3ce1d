#pragma once
// The JSON text reader shared by parse() and the record codec. Its error texts, and the places
// its errors point at, are the ones callers have always seen: "expected `,` or `]` at line 1
// column 7". Positions count lines from 1 and columns in bytes from 1; an error "at" a
// character the reader has not taken yet points at that character (peek_error), other errors
// at the last character taken (error).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "record/error.hpp"
#include "record/value.hpp"

namespace record::detail {

enum class Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view code_text(Code c);

// A scalar as the reader found it. For '[' and '{' nothing is taken.
struct Scalar {
  enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  Type type = Type::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string describe(const Scalar& s);
void append_string_found(std::string& out, std::string_view s);

class TextReader {
 public:
  explicit TextReader(std::string_view text) : p_(text.data()), n_(text.size()) {}
  // Containers may nest `max_levels` deep; one more fails with "recursion limit exceeded".
  TextReader(std::string_view text, int max_levels)
      : p_(text.data()), n_(text.size()), depth_(max_levels + 1), top_depth_(max_levels) {}

  // The top-level object's `id` member, when a number that is not an integer of 64 bits, is
  // kept as the text it was written in (number_as_written), whatever its magnitude.
  void keep_id_as_written() { id_as_written_ = true; }

  static constexpr int kDepth = 128;

  // -1 at the end of the text.
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  void eat() { ++i_; }
  int skip_ws();  // skips whitespace, then peeks
  std::size_t index() const { return i_; }
  bool at_end() const { return i_ >= n_; }

  // Errors. Each returns false so callers can `return fail(...)`.
  bool error(Code c);            // at the last character taken
  bool peek_error(Code c);       // at the next character
  bool custom(std::string msg);  // a record error, positioned later by fix_position()
  void fix_position();           // gives a pending record error the current position
  bool failed() const { return failed_; }
  Error& err() { return err_; }
  bool positioned() const { return positioned_; }

  // Reads one scalar at the current position (after whitespace), or reports '[' / '{' without
  // taking it. False on a syntax error (or at the end: "EOF while parsing a value").
  bool scalar(Scalar& out);
  // After an opening quote was taken.
  bool string_body(std::string& out);
  // After 'n', 't' or 'f' was taken: the rest of the literal.
  bool ident(const char* rest);
  // One whole value into a tree (depth counted).
  bool value(Value& out);
  // Skips one value without building it; nesting is not limited here.
  bool ignore_value();

  // Containers. enter_* checks the depth and takes the bracket.
  bool enter(char bracket);
  void leave() { ++depth_; }
  // Element / member iteration. first is cleared by the call.
  bool next_element(bool& first, bool& more);
  bool next_key(bool& first, bool& more, std::string& key);  // key decoded
  bool colon();
  bool end_seq();
  bool end_map();
  // After a failed container read: the closing side effects of end_seq / end_map that decide
  // where a record error points, without reporting anything new.
  void unwind_seq();
  void unwind_map();
  bool end_document();  // only whitespace may follow

 private:
  // What stands before a list's element or a map's key: nothing before the first, a comma before
  // any other. Ended at the closing bracket (not taken); at Next, `c` is the element's first byte.
  enum class Separator { Ended, Next, Failed };
  Separator separator(char close, bool& first, int& c, Code comma_or_end, Code eof);
  bool number(bool positive, Scalar& out);
  bool id_number(Value& out);
  bool ignore_number();
  bool ignore_string();
  bool escape(std::string& out);
  bool hex4(std::uint16_t& out);
  bool ident_tail(const char* rest);
  void position(std::size_t i, std::size_t& line, std::size_t& col) const;

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = kDepth;
  int top_depth_ = kDepth - 1;  // depth_ inside the top-level container
  bool id_as_written_ = false;
  bool failed_ = false;
  bool positioned_ = false;
  Error err_;
  std::string ignore_stack_;
};

}  // namespace record::detail
