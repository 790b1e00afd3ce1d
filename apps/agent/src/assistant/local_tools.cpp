/*
 * Answers the two local tools by building JSON values from the preset store and the settings
 * catalog. Listing presets sorts them by lower-cased name and, for filament and process listings,
 * resolves one extra value per preset through its inheritance chain. Describing settings collects
 * definitions by key first and by search text second, with one shared set and one cap over both
 * passes. Lower-casing goes through one helper, so names, catalog texts and the search text are
 * compared in the same form.
 */
#include "assistant/local_tools.hpp"

#include <algorithm>
#include <set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "profile/presets/lineage.hpp"
#include "record/record.hpp"

namespace assistant::local_tools {
namespace {

const base::log::Logger kLocalToolsLog{"vantrel_revazi_agent::assistant::local_tools"};

std::string local_tools_lower(std::string_view utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

record::Value describe_setting_def(const profile::settings::SettingDef& def) {
  record::Value out = record::Value::object();
  out["key"] = def.key;
  out["scope"] = std::string(record::enum_text(def.scope));
  out["type"] = std::string(record::enum_text(def.type));
  out["label"] = def.label;
  out["tooltip"] = def.tooltip;
  if (def.range) out["range"] = record::to_value(*def.range);
  if (def.enum_values) out["enum_values"] = *def.enum_values;
  out["default"] = def.default_value.to_value();
  return out;
}

}  // namespace

// Nothing comes back in two cases: the chain could not be resolved, which is logged, or it
// resolved but sets no value for the key, which is not. Callers cannot tell them apart from the
// result.
std::optional<record::SettingValue> log_preset_chain_unreadable(
    const profile::presets::PresetMap& presets, const requests::Preset& preset,
    std::string_view key) {
  auto found = profile::presets::resolve_value(presets, preset.id, key, std::nullopt);
  if (!found) {
    kLocalToolsLog.warn("preset chain unreadable", {{"preset", preset.id.to_string()},
                                                    {"key", std::string(key)},
                                                    {"error", found.error().text()}});
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return std::move((*found)->value);
}

std::expected<record::Value, profile::ProfileError> list_presets(
    const profile::store::PresetStore& store, std::optional<record::PresetKind> kind) {
  auto presets =
      store.list_presets({.include_deleted = false, .source = std::nullopt, .kind = kind});
  // One consistent view of the chains for every brief of this listing.
  const profile::presets::PresetMap chains = store.presets_snapshot();
  struct Keyed {
    std::string lower_name;
    const requests::Preset* preset;
  };
  // The entries point into presets, so that vector must stay alive and unchanged until the briefs
  // are built. Lowering each name once here spares the comparator from doing it on every
  // comparison.
  std::vector<Keyed> order;
  order.reserve(presets.size());
  for (const auto& p : presets) order.push_back({local_tools_lower(p.display_name), &p});
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    if (a.lower_name != b.lower_name) return a.lower_name < b.lower_name;
    return a.preset->id < b.preset->id;
  });

  // The extra key stays null for other kinds and for a mixed listing, which then carry no extra
  // value.
  const char* extra_key = nullptr;
  const char* extra_setting = nullptr;
  if (kind == record::PresetKind::Filament) {
    extra_key = "material_type";
    extra_setting = "filament_type";
  } else if (kind == record::PresetKind::Process) {
    extra_key = "layer_height";
    extra_setting = "layer_height";
  }

  record::Value briefs = record::Value::array();
  for (const auto& [lower, preset] : order) {
    record::Value brief = record::Value::object();
    brief["id"] = preset->id.to_string();
    brief["name"] = preset->display_name;
    brief["source"] = std::string(record::enum_text(preset->source));
    if (extra_key != nullptr) {
      // An unresolved value only leaves the key out of this brief; the listing itself still
      // succeeds.
      if (auto value = log_preset_chain_unreadable(chains, *preset, extra_setting)) {
        brief[extra_key] = value->to_value();
      }
    }
    briefs.push_back(std::move(brief));
  }
  record::Value out = record::Value::object();
  out["presets"] = std::move(briefs);
  return out;
}

record::Value describe_settings(std::span<const profile::settings::SettingDef> defs,
                                std::span<const std::string> keys,
                                const std::optional<std::string>& query) {
  std::optional<std::string> search;
  if (query) {
    // A query of nothing but white space leaves search empty. Searching for an empty string
    // instead would match every definition.
    std::string_view trimmed = base::trim_white_space(*query);
    if (!trimmed.empty()) search = local_tools_lower(trimmed);
  }
  // Views into the definitions' own keys, valid as long as defs is.
  std::set<std::string_view> listed;
  record::Value settings = record::Value::array();
  // Shared by both passes. The insert doubles as the duplicate test, so a setting asked for by its
  // catalog key and again by its engine name is described once, at its first position.
  auto take = [&](const profile::settings::SettingDef& def) {
    if (settings.size() >= kMaxDescribedSettings) return;
    if (!listed.insert(def.key).second) return;
    settings.push_back(describe_setting_def(def));
  };
  for (const auto& key : keys) {
    if (settings.size() >= kMaxDescribedSettings) break;
    auto by_key =
        std::find_if(defs.begin(), defs.end(),
                     [&](const profile::settings::SettingDef& d) { return d.key == key; });
    // The engine name is tried only after the whole catalog has no such key, so a catalog key wins
    // over an equal engine name. A key that matches neither is skipped silently.
    if (by_key == defs.end()) {
      by_key = std::find_if(defs.begin(), defs.end(), [&](const profile::settings::SettingDef& d) {
        return d.libslic3r_key && *d.libslic3r_key == key;
      });
    }
    if (by_key != defs.end()) take(*by_key);
  }
  if (search) {
    for (const auto& def : defs) {
      if (settings.size() >= kMaxDescribedSettings) break;
      // take would refuse it as well; checking here saves lower-casing three texts.
      if (listed.contains(def.key)) continue;
      if (local_tools_lower(def.key).find(*search) != std::string::npos ||
          local_tools_lower(def.label).find(*search) != std::string::npos ||
          local_tools_lower(def.tooltip).find(*search) != std::string::npos) {
        take(def);
      }
    }
  }
  record::Value out = record::Value::object();
  out["settings"] = std::move(settings);
  return out;
}

}  // namespace assistant::local_tools
