#pragma once
// Output names made from foreign text (3MF object names, ZIP entry names, file stems), and the
// writing of output files whole. Names are safe on Windows and Linux alike: no forbidden
// character, no reserved device name, never "." or "..", and short enough that a number suffix
// and a temporary suffix still fit in the 255-byte name limit of Linux.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace model_intake::text {

// Full Unicode lower-casing (ICU's root locale), for comparing names without regard to case;
// the one lower-casing of the tree.
std::string to_lower(std::string_view utf8);

// A cleaned file name, never empty.
std::string sanitize_file_name(std::string_view text);

// One path component cleaned with its last extension kept apart; the result is never "." or
// "..", never holds a separator and stays within 200 bytes.
std::string sanitize_component(std::string_view text);

// The cleaned stem of the path's last component ("model" when nothing is left).
std::string sanitize_stem(const std::filesystem::path& path);

// Names given out in one output folder; owned by one extraction.
struct UsedNames {
  std::set<std::string> taken;                  // lower-case names
  std::map<std::string, uint64_t> next_number;  // lower-case base name -> next number
};

// A cleaned name unique among `used`, case ignored; "Cube", "cube" give "Cube", "cube (2)".
std::string unique_name(std::string_view text, UsedNames& used);

// Text of a path with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace model_intake::text

namespace model_intake {

// Writes a file whole through base::write_file_atomic_from (a temporary name beside it, then a
// rename): the step writes into the open (8 KiB-buffered) file. On failure nothing is left but
// what was at `final_path` before; the error text is "<final path>: <reason>".
using WriteStep = std::function<std::expected<void, std::string>(std::FILE*)>;
std::expected<void, std::string> write_atomically(const std::filesystem::path& final_path,
                                                  const WriteStep& step);

}  // namespace model_intake
