#pragma once
// The one table from catalog settings to the options of the engine behind the daemon. Every
// catalog definition that reaches the daemon (all but the agent's own) has a row: the engine
// option it becomes and how its value is written, or why the engine has nothing for it. Catalog
// engine names follow another engine's vocabulary, and a setting the catalog gives no engine
// name may still have an option of the same meaning here; this table is where the two meet, so
// an option renamed by an engine upgrade is fixed here (and caught by the test that checks each
// option against the engine's own list).
#include <optional>
#include <span>
#include <string_view>

namespace slicer_daemon {

enum class Form : unsigned char {
  kPlain,      // numbers as they are, booleans 1/0, texts on one line
  kPercent,    // a number of percent, written with "%"
  kFactor,     // a number of percent, written as the factor it stands for (100 is 1)
  kEnum,       // through the row's value map ("catalog=engine,..."); a value not in it is refused
  kBedShape,   // a list of points, written "XxY,XxY,..."
  kGcode,      // G-code text: line breaks escaped, placeholders put in the engine's names
  kGcodeList,  // the same, for an option the engine keeps per extruder: written as a quoted item
  kTextList,   // a text the engine keeps per extruder: written as a quoted item
  kSpeed,      // a speed the engine writes into moves: 0 or less would give "F0", so it is left out
  kNoOverride,  // a filament override the extruder's value already carries: always the engine's nil
  kNone,        // no equivalent in the engine; `note` says why
  kImplied,     // no option, but the values before '|' in `note` are what the engine does anyway;
                // the others are reported with the reason after it
  kUnused,      // nothing of its own for the engine: no bearing on the print (a name for
                // people), or a value the agent already wrote into the setting it overrides;
                // never reported
};

struct OptionRow {
  std::string_view key;     // the catalog key
  std::string_view option;  // the engine option; empty for kNone
  Form form;
  // kEnum: the value map, "catalog=engine" pairs separated by commas; a pair whose engine value
  // differs in meaning is also reported to the user, unless it is the catalog's default (a
  // warning every slice gives tells the user nothing they chose). kNone: why the engine lacks
  // it; reported only for a value other than the catalog's default.
  std::string_view note;
};

std::span<const OptionRow> option_table();
const OptionRow* find_option_row(std::string_view key);

struct EnumValue {
  std::string_view value;
  bool exact = true;  // false: the closest value the engine has, reported to the user
};
// The engine value of `catalog_value` through a kEnum row's map, or none when the map lacks it.
std::optional<EnumValue> enum_value(const OptionRow& row, std::string_view catalog_value);

}  // namespace slicer_daemon
