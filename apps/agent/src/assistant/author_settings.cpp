/*
 * Converts by walking the catalog, not the author's map: a foreign key that no definition claims
 * is passed over in silence, while a claimed text that fails conversion or validation puts the
 * definition's key in the dropped list. convert_author_settings makes that walk once for the
 * project and once per object name, then hands each object's result to the parts carrying that
 * name. coerce_setting_text shares the number parsers but sees no definition, so it checks neither
 * range nor unit.
 */
#include "assistant/author_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/utf8.hpp"
#include "profile/settings/values.hpp"

namespace assistant::author_settings {
namespace {

using record::SettingType;
using record::SettingValue;

bool author_type_is_scalar(SettingType type) {
  return type == SettingType::Int || type == SettingType::Float || type == SettingType::Bool ||
         type == SettingType::String || type == SettingType::Enum;
}

// An optional sign, then decimal digits only, within a signed 64-bit integer.
std::optional<std::int64_t> author_parse_int(std::string_view t) {
  // from_chars takes a leading minus but no plus. A plus is therefore cut from t itself, while a
  // minus is skipped only in the checked view: "-12" has "12" checked and "-12" parsed.
  std::string_view digits = t;
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    digits = t;
  } else if (!t.empty() && t.front() == '-') {
    digits.remove_prefix(1);
  }
  // A lone sign ends here, and "+-3" fails in the loop below because its minus is still among the
  // digits.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Twenty nines are all digits but overflow 64 bits, which from_chars reports through ec.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

// A decimal floating-point number ("1.5", "-.5", "+2", "1e3") that is finite.
std::optional<double> author_parse_float(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // With the plus gone, from_chars would read "+-2" as -2, so a second sign is refused first.
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
  // from_chars also reads "inf" and "nan" successfully; only the isfinite test turns them away.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

std::string author_ascii_lower(std::string_view t) {
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The mapped foreign key wins over the definition's own key when the map holds both. The pointer
// returned points into the map, so it lasts only as long as that entry.
const std::string* author_foreign_text(const std::map<std::string, std::string>& foreign,
                                       const profile::settings::SettingDef& def) {
  if (def.libslic3r_key) {
    if (auto it = foreign.find(*def.libslic3r_key); it != foreign.end()) return &it->second;
  }
  if (auto it = foreign.find(def.key); it != foreign.end()) return &it->second;
  return nullptr;
}

std::optional<SettingValue> author_convert_text(const profile::settings::SettingDef& def,
                                                std::string_view raw) {
  std::string_view t = base::trim_white_space(raw);
  switch (def.type) {
    case SettingType::Int:
      if (auto v = author_parse_int(t)) return SettingValue(*v);
      return std::nullopt;
    case SettingType::Float:
      // "15%" becomes 15.0, not 0.15, and only where the unit is a percent. "15 %" is refused,
      // because the space left behind stops the parser early.
      if (!t.empty() && t.back() == '%') {
        if (!def.units || *def.units != "%") return std::nullopt;
        t.remove_suffix(1);
      }
      if (auto v = author_parse_float(t)) return SettingValue(*v);
      return std::nullopt;
    case SettingType::Bool: {
      const std::string lower = author_ascii_lower(t);
      if (lower == "true" || lower == "1") return SettingValue(true);
      if (lower == "false" || lower == "0") return SettingValue(false);
      return std::nullopt;
    }
    case SettingType::String:
      // Strings are measured and stored untrimmed, unlike the other types.
      if (raw.size() > kMaxStringBytes) return std::nullopt;
      return SettingValue(std::string(raw));
    case SettingType::Enum:
      if (def.libslic3r_enum_map) {
        for (const auto& [ours, theirs] : *def.libslic3r_enum_map) {
          if (theirs == t) return SettingValue(ours);
        }
      }
      // A text without a mapping passes through unchanged, so the agent's own names work too. An
      // unknown one such as "sideways" is only stopped by the validation in
      // convert_foreign_settings.
      return SettingValue(std::string(t));
    default: return std::nullopt;
  }
}

}  // namespace

ConvertedSettings convert_foreign_settings(const std::map<std::string, std::string>& foreign,
                                           std::span<const profile::settings::SettingDef> catalog) {
  struct Kept {
    records::KeyValue pair;
    bool basic = false;
  };
  std::vector<Kept> kept;
  ConvertedSettings out;
  for (const auto& def : catalog) {
    if (def.scope != record::SettingScope::Process || def.physical_only || def.agent_only ||
        !author_type_is_scalar(def.type)) {
      continue;
    }
    const std::string* text = author_foreign_text(foreign, def);
    if (text == nullptr) continue;
    // "nil" counts as no value: it is neither kept nor reported as dropped.
    if (base::trim_white_space(*text) == "nil") continue;
    auto value = author_convert_text(def, *text);
    if (!value || !profile::settings::validate_setting_value(def, *value)) {
      out.dropped.push_back(def.key);
      continue;
    }
    kept.push_back({records::KeyValue{def.key, std::move(*value)}, def.basic_visible});
  }
  // Must come before the cut, so that the limit removes settings that are not basic first. Being
  // stable, it keeps catalog order inside both groups.
  std::stable_partition(kept.begin(), kept.end(), [](const Kept& k) { return k.basic; });
  if (kept.size() > kMaxConvertedSettings) kept.resize(kMaxConvertedSettings);
  out.settings.reserve(kept.size());
  for (auto& k : kept) out.settings.push_back(std::move(k.pair));
  return out;
}

std::optional<records::ObjectSettingsResult> convert_author_settings(
    const model_intake::AuthorSettings& author, std::span<const TakenInObject> objects,
    std::span<const profile::settings::SettingDef> catalog) {
  records::ObjectSettingsResult result;
  auto project = convert_foreign_settings(author.process, catalog);
  result.settings = std::move(project.settings);
  result.dropped = std::move(project.dropped);
  // perObject is a std::map: its object keys come in ascending order.
  for (const auto& [object_key, foreign] : author.per_object) {
    auto converted = convert_foreign_settings(foreign, catalog);
    for (const auto& key : converted.dropped) {
      result.dropped.push_back(object_key + ": " + key);
    }
    if (converted.settings.empty()) continue;
    for (const auto& object : objects) {
      // Copied rather than moved, and without leaving the loop, because several parts may share
      // one name.
      if (object.author_name == object_key) result.per_object[object.part_id] = converted.settings;
    }
  }
  if (result.settings.empty() && result.per_object.empty() && result.dropped.empty()) {
    return std::nullopt;
  }
  return result;
}

std::optional<record::SettingValue> coerce_setting_text(std::string_view text,
                                                        record::SettingType type) {
  std::string_view t = base::trim_white_space(text);
  // The percent sign is cut for either numeric type, so "15%" also gives 15 for an int.
  if (!t.empty() && t.back() == '%') t.remove_suffix(1);
  if (type == SettingType::Int) {
    if (auto v = author_parse_int(t)) return SettingValue(*v);
    return std::nullopt;
  }
  if (type == SettingType::Float) {
    if (auto v = author_parse_float(t)) return SettingValue(*v);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace assistant::author_settings
