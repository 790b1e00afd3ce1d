#pragma once
// The one error a read produces: its text, and where it happened.
#include <cstddef>
#include <string>

namespace record {

struct Error {
  std::string message;  // the bare text: "missing field `name`"
  // Position in JSON text (1-based line, column in bytes); 0 when read from a value tree.
  std::size_t line = 0;
  std::size_t column = 0;
  // Path of a path-tracked read ("parts[2].orientation"); empty otherwise.
  std::string path;

  bool has_position() const { return line != 0; }

  // The text callers see: message, then " at line L column C" for reads from text.
  std::string text() const;
  // Path-tracked form: "<path>: <text>" ("." for the outermost record is left out).
  std::string tracked_text() const;
};

}  // namespace record
