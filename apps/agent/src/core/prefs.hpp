#pragma once
// The user's preferences: a small record shared behind a read-write lock and stored as
// prefs.json in the data folder. Changes go through the store, one field at a time; each change
// saves a copy of the whole record, and saves are serialised so the file always ends up holding
// the latest change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "record/fwd.hpp"

namespace prefs {

enum class OptInLevel : std::uint8_t { Off, Anonymous, Frames, Geometry };

std::string_view to_text(OptInLevel level);
std::optional<OptInLevel> opt_in_level_from_text(std::string_view text);
// Read from a JSON string or from an object whose one member names the level and holds null;
// written as the string.
const record::EnumShape& record_enum(OptInLevel);

struct Prefs {
  OptInLevel telemetry_opt_in = OptInLevel::Off;
  std::optional<std::string> language;
  bool error_reporting_disabled = false;
  bool error_notice_shown = false;

  bool operator==(const Prefs&) const = default;
  static const record::Shape& record_shape();
};

// The file's text: pretty JSON, two-space indent, keys in declaration order, no final newline.
std::string serialize(const Prefs& prefs);
// Reads the file's text with the record reader (an object with the keys in any order, or an
// array in field order). The error names the fault with its line and column.
std::expected<Prefs, std::string> parse(std::string_view text);

// Writes the record through a temporary file and a rename (0600). Throws base::Error:
// "creating " + folder, "writing " + temporary path, "renaming to " + path.
void save(const std::filesystem::path& path, const Prefs& prefs);

// The shared handle. Copies share the same record.
class PrefsStore {
 public:
  PrefsStore(std::filesystem::path path, Prefs initial, bool keep_existing_file_aside = false);

  const std::filesystem::path& path() const;
  Prefs snapshot() const;

  // Each changes one field in memory (which stays changed even when the save fails) and saves.
  void set_language_and_save(std::string language);
  void set_byte_pref_and_save(OptInLevel level);
  void set_error_reporting_and_save(bool enabled);  // disabled = !enabled, nothing else
  // Any other single change: `change` runs under the write lock and must not block.
  void update_and_save(const std::function<void(Prefs&)>& change);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Loads prefs.json: a missing file gives the defaults silently; a file that exists but does not
// parse gives the defaults with the warning "prefs file unreadable; using defaults", and is kept
// aside (renamed with a ".unreadable-<time>" suffix) before the first save replaces it. A file
// that exists but cannot be read is an error ("reading " + path).
PrefsStore load(const std::filesystem::path& path);

}  // namespace prefs
