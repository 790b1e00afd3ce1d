/*
 * Maps the text settings of a foreign filament profile to typed values of the catalog's filament
 * settings. Alias rows go first, for settings that have another name or scale in the foreign
 * format; the keys they leave are then matched by their own name. Each text picked for a known
 * setting is converted, checked against the definition and put in either the accepted or the
 * rejected list, and keys without a usable setting go to the unmapped list. Nothing is stored
 * here: the caller gets the lists and decides.
 */
#include "dispatch/profiles/foreign_filament.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "profile/settings/values.hpp"
#include "record/json.hpp"
#include "record/number.hpp"

namespace dispatch::profiles::foreign {
namespace {

using record::SettingType;

struct Alias {
  std::string_view key;
  // In order of preference: the first source that is present, and not skipped as zero, supplies
  // the value.
  std::vector<std::string_view> sources;
  // The foreign value is the complement to 100: a shrinkage of "0.5%" becomes 99.5.
  bool invert = false;
  // A zero in a source means "not given", so the next source is tried.
  bool skip_zero = false;
};

// The rows hold vectors, so they are built once, on the first call, and shared afterwards.
const std::vector<Alias>& orca_aliases() {
  static const std::vector<Alias> rows = {
      {"nozzle_temperature_normal", {"nozzle_temperature"}},
      {"bed_temperature_normal",
       {"hot_plate_temp", "textured_plate_temp", "eng_plate_temp", "cool_plate_temp",
        "supertack_plate_temp"},
       false,
       true},
      {"bed_temperature_initial_layer",
       {"hot_plate_temp_initial_layer", "textured_plate_temp_initial_layer",
        "eng_plate_temp_initial_layer", "cool_plate_temp_initial_layer",
        "supertack_plate_temp_initial_layer"},
       false,
       true},
      {"chamber_temperature_target", {"chamber_temperatures", "chamber_temperature"}, false, true},
      {"max_volumetric_speed", {"filament_max_volumetric_speed"}, false, true},
      {"fan_disable_first_n_layers", {"close_fan_the_first_x_layers"}},
      {"filament_min_layer_time", {"slow_down_layer_time"}},
      {"filament_color_hex", {"default_filament_colour", "filament_colour"}},
  };
  return rows;
}

// Both shrinkage rows invert. The second has the same name on both sides and is listed only for
// that: matched by its own name, the value would be taken without the inversion.
const std::vector<Alias>& prusa_aliases() {
  static const std::vector<Alias> rows = {
      {"nozzle_temperature_normal", {"temperature"}},
      {"nozzle_temperature_initial_layer", {"first_layer_temperature"}},
      {"bed_temperature_normal", {"bed_temperature"}},
      {"bed_temperature_initial_layer", {"first_layer_bed_temperature"}},
      {"chamber_temperature_target", {"chamber_temperature"}, false, true},
      {"filament_flow_ratio", {"extrusion_multiplier"}},
      {"max_volumetric_speed", {"filament_max_volumetric_speed"}, false, true},
      {"filament_retraction_length", {"filament_retract_length"}},
      {"filament_retraction_speed", {"filament_retract_speed"}},
      {"fan_min_speed", {"min_fan_speed"}},
      {"fan_max_speed", {"max_fan_speed"}},
      {"fan_disable_first_n_layers", {"disable_fan_first_layers"}},
      {"filament_min_layer_time", {"slowdown_below_layer_time"}},
      {"slow_down_for_layer_cooling", {"cooling"}},
      {"filament_color_hex", {"filament_colour"}},
      {"filament_shrink", {"filament_shrinkage_compensation_xy"}, true},
      {"filament_shrinkage_compensation_z", {"filament_shrinkage_compensation_z"}, true},
  };
  return rows;
}

// Keys about the profile itself, left out without being reported as unmapped. The array size must
// follow the list: a size too large would add empty names, which match an empty key.
constexpr std::array<std::string_view, 19> kMetadata = {"base_id",
                                                        "compatible_printers",
                                                        "compatible_printers_condition",
                                                        "compatible_prints",
                                                        "compatible_prints_condition",
                                                        "description",
                                                        "filament_id",
                                                        "filament_settings_id",
                                                        "from",
                                                        "inherits",
                                                        "instantiation",
                                                        "is_custom_defined",
                                                        "name",
                                                        "renamed_from",
                                                        "setting_id",
                                                        "type",
                                                        "updated_time",
                                                        "user_id",
                                                        "version"};

bool is_metadata(std::string_view key) {
  return std::find(kMetadata.begin(), kMetadata.end(), key) != kMetadata.end();
}

bool is_scalar(SettingType t) {
  return t == SettingType::Int || t == SettingType::Float || t == SettingType::Bool ||
         t == SettingType::String || t == SettingType::Enum;
}

// Finds a filament setting that one text can fill. A key of another scope, or one with a vector
// type, counts as not found and so ends up unmapped, not rejected.
const profile::settings::SettingDef* filament_def(const profile::settings::SettingsSchema& catalog,
                                                  std::string_view key) {
  for (const auto& def : catalog.defs) {
    if (def.key == key && def.scope == record::SettingScope::Filament && is_scalar(def.type)) {
      return &def;
    }
  }
  return nullptr;
}

// Accepts a text only if all of it is one finite decimal number: "1e2" is 100, while "12mm",
// "0x1F", "nan" and "1e999" give nothing. Blanks are refused too, so callers trim first.
std::optional<double> parse_decimal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string s(t);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // strtod also reads hexadecimal, "inf" and "nan"; only decimal numbers count here.
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Text that is no number is not zero, so it is still chosen as a source and its parse failure gets
// reported.
bool is_zero_number(const std::string& text) {
  auto v = parse_decimal(base::trim_white_space(text));
  return v && *v == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A trailing "%" is dropped only for a setting whose own unit is "%"; for any other setting it
// stays and makes the number unreadable, so that a percentage is not taken for an absolute value.
std::expected<double, std::string> read_number(std::string_view t,
                                               const profile::settings::SettingDef& def,
                                               bool invert) {
  std::string_view body = t;
  if (!body.empty() && body.back() == '%' && def.units && *def.units == "%") {
    body.remove_suffix(1);
  }
  auto v = parse_decimal(body);
  if (!v) return std::unexpected(fmt::format("expected a number, got {}", body));
  return invert ? 100.0 - *v : *v;
}

std::string_view type_name(SettingType t) {
  switch (t) {
    case SettingType::VecFloat: return "VecFloat";
    case SettingType::VecString: return "VecString";
    case SettingType::VecVec2: return "VecVec2";
    default: return "";
  }
}

// Narrows a validation error to the reasons an import reports; any kind without a reason of its
// own becomes Invalid.
record::RejectReason check_code(const profile::ProfileError& e) {
  switch (e.kind()) {
    case profile::ProfileError::Kind::OutOfRange: return record::RejectReason::OutOfRange;
    case profile::ProfileError::Kind::EnumViolation: return record::RejectReason::NotInList;
    default: return record::RejectReason::Invalid;
  }
}

// Adds exactly one entry, to the accepted or to the rejected list, with the foreign key and the
// text as given. The order of the checks sets the reason: unreadable text is reported as such even
// for a setting that only calibration may write.
void take_foreign_value(ForeignMapping& out, const profile::settings::SettingDef& def,
                        const std::string& source_key, const std::string& text, bool invert) {
  auto value = convert_foreign_text(text, def, invert);
  if (!value) {
    out.rejected.push_back(
        {def.key, source_key, text, value.error(), record::RejectReason::Unparseable});
    return;
  }
  if (def.physical_only) {
    out.rejected.push_back({def.key, source_key, text,
                            fmt::format("{} is written by physical calibration only", def.key),
                            record::RejectReason::PhysicalOnly});
    return;
  }
  // Conversion looks only at the type; ranges and the allowed names of an enum are checked here.
  if (auto valid = profile::settings::validate_setting_value(def, *value); !valid) {
    out.rejected.push_back(
        {def.key, source_key, text, valid.error().text(), check_code(valid.error())});
    return;
  }
  out.accepted.push_back({def.key, source_key, text, std::move(*value)});
}

}  // namespace

std::expected<record::SettingValue, std::string> convert_foreign_text(
    const std::string& text, const profile::settings::SettingDef& def, bool invert) {
  const std::string_view t = base::trim_white_space(text);
  switch (def.type) {
    case SettingType::Int: {
      auto v = read_number(t, def, invert);
      if (!v) return std::unexpected(v.error());
      // "220.0" passes as 220 and "220.5" is refused. The bound is 2^63: casting a double that
      // large to a 64-bit integer would be undefined.
      if (std::trunc(*v) == *v && std::fabs(*v) < 9223372036854775808.0) {
        return record::SettingValue(static_cast<std::int64_t>(*v));
      }
      return std::unexpected(
          fmt::format("expected a whole number, got {}", record::plain_double(*v)));
    }
    case SettingType::Float: {
      auto v = read_number(t, def, invert);
      if (!v) return std::unexpected(v.error());
      return record::SettingValue(*v);
    }
    case SettingType::Bool: {
      // Case does not matter, so "True" is read as true, but words such as "yes" are refused.
      const auto l = lower(t);
      if (l == "true" || l == "1") return record::SettingValue(true);
      if (l == "false" || l == "0") return record::SettingValue(false);
      return std::unexpected(fmt::format("expected 0 or 1, got {}", t));
    }
    // The untrimmed text is kept, since blanks and line ends can be part of a string value; an
    // enum name is trimmed.
    case SettingType::String: return record::SettingValue(text);
    case SettingType::Enum: return record::SettingValue(std::string(t));
    default:
      // The mapping below does not come here, because its lookup lets only scalar types through; a
      // direct caller can.
      return std::unexpected(fmt::format("{} settings are not imported", type_name(def.type)));
  }
}

ForeignMapping map_foreign_filament_profile(record::ExternalFormat format,
                                            const std::map<std::string, std::string>& settings,
                                            const profile::settings::SettingsSchema& catalog) {
  ForeignMapping out;
  std::set<std::string> consumed;
  std::set<std::string, std::less<>> set_keys;
  // Any format other than Orca is read with the Prusa rows.
  const auto& aliases = format == record::ExternalFormat::Orca ? orca_aliases() : prusa_aliases();
  for (const auto& row : aliases) {
    const std::string* chosen_key = nullptr;
    const std::string* chosen_text = nullptr;
    for (auto source : row.sources) {
      auto it = settings.find(std::string(source));
      if (it == settings.end()) continue;
      if (row.skip_zero && is_zero_number(it->second)) {
        // A skipped zero counts as handled, so the second pass neither imports nor reports it. If
        // all sources of a row are zero, the setting is left unset.
        consumed.insert(it->first);
        continue;
      }
      chosen_key = &it->first;
      chosen_text = &it->second;
      break;
    }
    if (!chosen_key) continue;
    // Only the chosen source is marked. Lower-ranked sources that were not reached stay for the
    // second pass, which lists them as unmapped if the catalog has no setting of that name.
    consumed.insert(*chosen_key);
    // Marked even if the value is rejected later, so that a key of the same name cannot set it in
    // the second pass.
    set_keys.insert(std::string(row.key));
    if (const auto* def = filament_def(catalog, row.key)) {
      take_foreign_value(out, *def, *chosen_key, *chosen_text, row.invert);
    } else {
      out.unmapped.push_back(*chosen_key);
    }
  }
  for (const auto& [key, text] : settings) {
    if (consumed.contains(key) || is_metadata(key)) continue;
    const auto* def = filament_def(catalog, key);
    // An alias wins over a direct match: if nozzle_temperature has filled
    // nozzle_temperature_normal, a foreign key of that very name is reported as unmapped. Start
    // and end G-code are reported too, even if the catalog knows them.
    if (!def || set_keys.contains(key) || key == "filament_start_gcode" ||
        key == "filament_end_gcode") {
      out.unmapped.push_back(key);
      continue;
    }
    take_foreign_value(out, *def, key, text, false);
  }
  // The alias pass adds keys in row order and the second pass in key order, so a sort is needed
  // for one stable order.
  std::sort(out.unmapped.begin(), out.unmapped.end());
  return out;
}

// Reduces a JSON value to the text the mapping reads. A list gives its first element, so ["220",
// "225"] becomes "220"; null, an object or an empty list gives nothing. Booleans become "1" and
// "0", which the Bool conversion accepts.
std::optional<std::string> foreign_value_text(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number()) return record::to_compact(value);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array() && !value.empty()) return foreign_value_text(value.front());
  return std::nullopt;
}

}  // namespace dispatch::profiles::foreign
