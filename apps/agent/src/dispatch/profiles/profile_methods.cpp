/*
 * Turns a call's presets, printer and project overrides into resolved settings, and answers with
 * maps, a slicer configuration, a comparison or suggestions. Most handlers go through `resolve`
 * and convert its Resolution; `diff` and `suggest_for_symptom` ask the store directly, and
 * `resolve_slice_once` repeats the steps itself to place its checks between them. The table near
 * the end binds method names to handlers. Handlers dereference the state's preset store unchecked,
 * so it must be set before a call arrives, and they take it as const.
 */
#include "dispatch/profiles/profile_methods.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/utf8.hpp"
#include "dispatch/method.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/preset.hpp"
#include "dispatch/profiles/preset_refusals.hpp"
#include "dispatch/result_mapping.hpp"
#include "dispatch/slice_params.hpp"
#include "profile/history/records.hpp"
#include "profile/resolve/nozzle_maps.hpp"
#include "profile/resolve/project_overrides.hpp"
#include "profile/resolve/records.hpp"
#include "profile/resolve/setting_value.hpp"
#include "profile/resolve/slice_config.hpp"
#include "profile/resolve/support_reroute.hpp"
#include "profile/settings/failure_mode_index.hpp"
#include "profile/settings/records.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/store.hpp"
#include "requests/member_params.hpp"

namespace dispatch::profiles::profile_methods {
namespace {

using nlohmann::json;
using profile::store::PresetStore;
using server::DispatchResult;
using server::RpcError;

// What `resolve` hands to the converters: the selection, its settings with the overrides already
// applied, and the catalog those overrides were applied with, so later steps use the same
// definitions.
struct Resolution {
  profile::active_set::ActiveSet set;
  profile::resolve::ResolvedConfig config;
  std::vector<profile::resolve::NozzleConflict> conflicts;  // of the configuration as resolved
  profile::settings::SettingsSchema catalog;
};

// The preset choice, the printer and the project overrides of the call, resolved.
std::expected<Resolution, RpcError> resolve(const PresetStore& store, const json& params,
                                            bool for_print) {
  const auto members = slice_params::decode_members(params);
  auto presets = slice_params::read_presets(members.presets);
  if (!presets) return std::unexpected(presets.error());
  const auto printer_id = slice_params::read_printer_id(members);
  Resolution r;
  // Both branches fill the same three members. The print variant brings its nozzle conflicts with
  // it; the plain one has them worked out here from the set and configuration.
  if (for_print) {
    auto resolved = store.resolve_slice_config_for_print(printer_id, *presets);
    if (!resolved) return std::unexpected(from_profile_error(resolved.error()));
    r.set = std::move(resolved->set);
    r.config = std::move(resolved->config);
    r.conflicts = std::move(resolved->nozzles.conflicts);
  } else {
    auto resolved = store.resolve_slice_config(printer_id, *presets);
    if (!resolved) return std::unexpected(from_profile_error(resolved.error()));
    r.set = std::move(resolved->first);
    r.config = std::move(resolved->second);
    r.conflicts = profile::resolve::nozzle_profile_maps(r.set, r.config).conflicts;
  }
  r.catalog = store.settings_schema();
  // Comes after the conflicts are taken, so an override can neither hide a nozzle conflict nor
  // cause one. It changes `r.config` in place, and a refused override fails the whole call.
  if (auto applied = profile::resolve::apply_project_overrides(r.config, r.set, r.catalog, params);
      !applied) {
    return std::unexpected(RpcError::invalid_params(applied.error()));
  }
  return r;
}

record::SettingScope conflict_scope(profile::resolve::NozzleConflictKind kind) {
  switch (kind) {
    case profile::resolve::NozzleConflictKind::Process: return record::SettingScope::Process;
    case profile::resolve::NozzleConflictKind::Filament: return record::SettingScope::Filament;
    case profile::resolve::NozzleConflictKind::Machine: return record::SettingScope::Machine;
    case profile::resolve::NozzleConflictKind::Extruder: return record::SettingScope::Extruder;
  }
  // Reached only by a value that none of the cases names.
  return record::SettingScope::Process;
}

// Copies the resolution into the form that is sent, with ids as texts. Conflicts are reported here
// and don't fail the call, unlike in `resolve_slice_once`.
profile::resolve::ResolvedSliceConfig resolved_dto(const Resolution& r) {
  const auto& c = r.config;
  profile::resolve::ResolvedSliceConfig out;
  out.machine = c.machine;
  out.process = c.process;
  out.extruders = c.extruders;
  out.filaments = c.filaments;
  out.extruder_count = c.extruder_count;
  out.active_printer_id = c.active_printer_id;
  for (const auto& conflict : r.conflicts) {
    out.nozzle_conflicts.push_back({conflict.head, conflict_scope(conflict.kind),
                                    conflict.preset_id.to_string(), conflict.expected,
                                    conflict.measured});
  }
  // Checked on the configuration after the overrides, so a support filament chosen by an override
  // counts.
  out.print_head_reroutes = profile::resolve::check_support_filament_slots(c);
  return out;
}

// What the interface shows about each spool's material.
json filament_context(const PresetStore& store, const Resolution& r) {
  json out = json::array();
  for (std::size_t i = 0; i < r.set.spools.size(); ++i) {
    const auto& spool = r.set.spools[i];
    // All members start as null and stay present, so the interface gets one entry of the same
    // shape for each spool, even an empty one.
    json entry = {{"spool_idx", spool.spool_idx},
                  {"material", nullptr},
                  {"vendor", nullptr},
                  {"catalog_key", nullptr}};
    // Spool i is described by filament map i. The bound check covers a configuration with fewer
    // filament maps than spools.
    if (spool.filament_preset_id && i < r.config.filaments.size()) {
      const auto& f = r.config.filaments[i];
      if (auto v = profile::resolve::get_string(f, "filament_type")) entry["material"] = *v;
      if (auto v = profile::resolve::get_string(f, "filament_vendor")) entry["vendor"] = *v;
      // A preset that can't be read leaves the catalog key null instead of failing the whole
      // reply.
      if (auto p = store.get(*spool.filament_preset_id); p && p->filament_catalog_key) {
        entry["catalog_key"] = *p->filament_catalog_key;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Every key of the two presets' scopes whose resolved values differ, by key.
DispatchResult diff(const Call& call) {
  const PresetStore& store = *call.state->presets;
  const json& params = call.params;
  const auto p = read_members<requests::ProfileDiffParams>(params);
  auto a = requests::uuid(p.a, preset::missing("a"), preset::not_a_preset_id("a"));
  if (!a) return std::unexpected(a.error());
  auto b = requests::uuid(p.b, preset::missing("b"), preset::not_a_preset_id("b"));
  if (!b) return std::unexpected(b.error());
  // One snapshot and one catalog serve both sides, so a write between the two passes can't show up
  // as a difference in resolved values.
  const auto presets = store.presets_snapshot();
  const auto catalog = store.settings_schema();
  // Stays empty, so the comparison rests on the presets and the catalog alone.
  const profile::resolve::AiOverlay no_overlay;
  std::map<std::string, profile::history::PresetDiffEntry> entries;
  // The first pass fills the `a` half of each entry, the second the `b` half. The map joins them
  // by key and keeps the output sorted.
  for (const auto& [id, is_a] : {std::pair{*a, true}, std::pair{*b, false}}) {
    auto preset = store.get(id);
    if (!preset) return std::unexpected(from_profile_error(preset.error()));
    const auto scope = scope_of(preset->kind);
    for (const auto& def : catalog.defs) {
      // Each preset is resolved only for the settings of its own kind, so comparing a process with
      // a filament preset lists keys that have one side filled.
      if (def.scope != scope) continue;
      auto v = profile::resolve::resolve_key(scope, id, std::nullopt, def.key, presets, no_overlay,
                                             catalog, nullptr);
      if (!v) return std::unexpected(from_profile_error(v.error()));
      auto& e = entries[def.key];
      e.key = def.key;
      e.scope = scope;
      (is_a ? e.a_value : e.b_value) = v->value;
      (is_a ? e.a_lock : e.b_lock) = v->lock_level;
    }
  }
  json out = json::array();
  for (const auto& [key, e] : entries) {
    // A key is left out only when both sides have a value and the values are equal. A difference
    // in locks alone is therefore not listed, though listed entries carry both locks.
    const bool same = e.a_value && e.b_value && profile::settings::eq(*e.a_value, *e.b_value);
    if (!same) out.push_back(record::to_value(e));
  }
  return out;
}

// The catalog's settings listed under the failure mode, in catalog order, with the value the
// active selection resolves to.
DispatchResult suggest_for_symptom(const Call& call) {
  const PresetStore& store = *call.state->presets;
  const json& params = call.params;
  const auto p = read_members<requests::SymptomParams>(params);
  auto mode = requests::required(p.failure_mode, preset::missing("failure_mode"));
  if (!mode) return std::unexpected(mode.error());
  // A missing or non-text failure mode was refused as invalid params above; an unknown one is
  // answered as internal.
  const auto failure_mode = record::parse_enum<record::FailureMode>(*mode);
  if (!failure_mode) {
    return std::unexpected(RpcError::internal("invalid failure_mode: " + base::excerpt(*mode)));
  }
  // No printer and no preset choice are passed, so the active selection is what gets resolved.
  auto set = store.resolve_slice_config(std::nullopt, {});
  if (!set) return std::unexpected(from_profile_error(set.error()));
  profile::resolve::PresetSelection selection{set->first.machine_preset_id,
                                              set->first.process_preset_id, std::nullopt};
  // The selection has room for one filament, so the first spool that has one stands for all; later
  // spools don't affect the values shown.
  for (const auto& s : set->first.spools) {
    if (s.filament_preset_id) {
      selection.filament_preset_id = s.filament_preset_id;
      break;
    }
  }
  auto map = store.flat_map(selection);
  if (!map) return std::unexpected(from_profile_error(map.error()));
  const auto catalog = store.settings_schema();
  json out = json::array();
  std::uint32_t rank = 0;
  // `catalog` is a local that outlives the index, so the definitions it points to stay valid
  // through the loop.
  const profile::settings::FailureModeIndex index(catalog);
  for (const profile::settings::SettingDef* found : index.settings_for(*failure_mode)) {
    const auto& def = *found;
    profile::settings::SymptomSuggestion s;
    s.scope = def.scope;
    s.key = def.key;
    auto it = map->find(def.key);
    // A setting the selection doesn't resolve is shown with the catalog's default and an open
    // lock, so it is still suggested.
    s.current_value = it != map->end() ? it->second.value : def.default_value;
    s.resolved_lock = it != map->end() ? it->second.lock_level : record::LockLevel::Open;
    // Ranks start at 1 and follow the order of the index: the third setting found gets 3. They
    // don't weigh how likely a setting is to help.
    s.rank = ++rank;
    s.suggested_direction = record::SuggestedDirection::Investigate;
    // Settings without a label are named by their key; the failure mode is repeated as the caller
    // wrote it.
    s.rationale = (def.label.empty() ? def.key : def.label) + " bears on " + *mode;
    out.push_back(record::to_value(s));
  }
  return out;
}

// A preset that can't be read still gets its id, with a null name, so a failed lookup doesn't fail
// the reply.
json preset_ref(const profile::store::PresetStore& store, const record::Uuid& id) {
  json ref = json::object();
  ref["id"] = id.to_string();
  auto preset = store.get(id);
  ref["name"] = preset ? json(preset->display_name) : json();
  return ref;
}

}  // namespace

namespace {

// The configuration of a preset choice, as maps with provenance; the one a print would use
// (`for_print`) sends each head's spool to it.
template <bool for_print>
DispatchResult resolved(const Call& call) {
  const PresetStore& store = *call.state->presets;
  const json& params = call.params;
  auto r = resolve(store, params, for_print);
  if (!r) return std::unexpected(r.error());
  return record::to_value(resolved_dto(*r));
}

// Gives the slicer's configuration instead of the maps `resolved` returns. Nozzle conflicts don't
// appear in this reply.
template <bool for_print>
DispatchResult slice_config(const Call& call) {
  const PresetStore& store = *call.state->presets;
  const json& params = call.params;
  auto r = resolve(store, params, for_print);
  if (!r) return std::unexpected(r.error());
  return record::to_value(profile::resolve::build_slice_config(r->config, r->catalog));
}

// Binds each name to its handler. The template argument alone separates the print variants from
// the plain ones, so a change to `resolved` or `slice_config` reaches both of a pair.
constexpr auto kMethods = std::to_array<Method>({
    {{"profile.resolve"},
     [](const Call& call) -> DispatchResult {
       const PresetStore& store = *call.state->presets;
       const json& params = call.params;
       auto r = resolve(store, params, false);
       if (!r) return std::unexpected(r.error());
       json out = record::to_value(resolved_dto(*r));
       // The interface hands back the context it showed last; a spool whose material or vendor
       // changed since loses its catalog link.
       json context = filament_context(store, *r);
       // Without a context from the caller there is nothing to compare, and the fresh catalog
       // links stay.
       if (const auto p = read_members<requests::ResolveContextParams>(params);
           p.filament_context.present) {
         preset::clear_changed_catalog_keys(*p.filament_context.read, context);
       }
       out["filament_context"] = std::move(context);
       return out;
     }},
    {{"profile.resolve_for_print"}, resolved<true>},
    {{"profile.resolve_slice_config"}, slice_config<false>},
    {{"profile.resolve_slice_config_for_print"}, slice_config<true>},
    {{"profile.validate_project_overrides"},
     [](const Call& call) -> DispatchResult {
       const PresetStore& store = *call.state->presets;
       const json& params = call.params;
       // Runs the whole resolution and drops the result: ok means that the presets resolve and the
       // overrides apply to them. A bad preset choice therefore fails here too.
       auto r = resolve(store, params, false);
       if (!r) return std::unexpected(r.error());
       return json{{"ok", true}};
     }},
    {{"profile.diff"}, diff},
    {{"profile.suggest_settings_for_symptom"}, suggest_for_symptom},
    {{"profile.resolve_slice_once"}, resolve_slice_once},
});

}  // namespace

const MethodTable& table() {
  // Static, so the reference returned stays valid. The table is marked as blocking because its
  // handlers do their store work within the call.
  static constexpr MethodTable kTable{.methods = kMethods, .blocking = true};
  return kTable;
}

// Prepares one slice: resolves the selection, refuses what can't be sliced, applies the overrides,
// and returns the configuration with the presets it came from. The checks run from the general to
// the particular, so a caller with several problems hears of a missing preset first.
DispatchResult resolve_slice_once(const Call& call) {
  const profile::store::PresetStore& store = *call.state->presets;
  const auto members = slice_params::decode_members(call.params);
  auto presets = slice_params::read_presets(members.presets);
  if (!presets) return std::unexpected(presets.error());
  const auto printer_id = slice_params::read_printer_id(members);
  auto resolved = store.resolve_slice_config(printer_id, *presets);
  if (!resolved) return std::unexpected(from_profile_error(resolved.error()));
  // Bound by reference: the overrides below change the configuration inside `resolved`, with no
  // copy made.
  auto& [set, config] = *resolved;
  // Taken before the overrides, so the mismatch check judges the nozzles by the presets.
  const auto nozzles = profile::resolve::nozzle_profile_maps(set, config);

  std::vector<std::string> missing;
  if (!set.machine_preset_id) missing.push_back("machine");
  if (!set.process_preset_id) missing.push_back("process");
  bool any_filament = false;
  // One spool with a filament is enough; empty spools beside it don't block the slice.
  for (const auto& s : set.spools) any_filament = any_filament || s.filament_preset_id;
  if (!any_filament) missing.push_back("filament");
  if (!missing.empty()) {
    // Names all the gaps at once: with only a machine chosen the text is "nothing to slice with:
    // no process, no filament preset".
    std::string text = "nothing to slice with: no ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i) text += ", no ";
      text += missing[i];
    }
    return std::unexpected(RpcError::invalid_params(text + " preset"));
  }
  if (auto fit = slice_params::check_machine_fit(store, set); !fit)
    return std::unexpected(fit.error());
  if (auto lone = slice_params::check_lone_head(config); !lone)
    return std::unexpected(lone.error());
  // The caller can allow a mismatch through the call's own member; the two checks above take no
  // such permission.
  if (auto nozzle = slice_params::check_nozzle_mismatch(
          nozzles.conflicts, slice_params::read_allow_nozzle_mismatch(members));
      !nozzle) {
    return std::unexpected(nozzle.error());
  }

  const auto catalog = store.settings_schema();
  // Follows the checks, so an override can't talk its way past a refusal, and precedes the build
  // below, which must include it.
  if (auto applied = profile::resolve::apply_project_overrides(config, set, catalog, call.params);
      !applied) {
    return std::unexpected(RpcError::invalid_params(applied.error()));
  }

  json refs = json::object();
  refs["machine"] = set.machine_preset_id ? preset_ref(store, *set.machine_preset_id) : json();
  refs["process"] = set.process_preset_id ? preset_ref(store, *set.process_preset_id) : json();
  json filaments = json::array();
  for (const auto& s : set.spools) {
    // Empty spools are skipped, so positions in this list don't match spool numbers; `spool_idx`
    // and `head_idx` carry them instead.
    if (!s.filament_preset_id) continue;
    json ref = preset_ref(store, *s.filament_preset_id);
    ref["spool_idx"] = s.spool_idx;
    ref["head_idx"] = s.head_idx;
    filaments.push_back(std::move(ref));
  }
  refs["filaments"] = std::move(filaments);
  json extruders = json::array();
  for (const auto& slot : set.slots) {
    // Likewise only slots with an extruder preset are listed, each with its head number.
    if (!slot.extruder_preset_id) continue;
    json ref = preset_ref(store, *slot.extruder_preset_id);
    ref["head_idx"] = slot.slot_idx;
    extruders.push_back(std::move(ref));
  }
  refs["extruders"] = std::move(extruders);

  json result = json::object();
  result["resolved_config"] =
      record::to_value(profile::resolve::build_slice_config(config, catalog));
  result["presets"] = std::move(refs);
  // Reroutes are looked for only when the configuration has a print head plan, and the member is
  // left out when there are none, so readers must accept its absence.
  if (config.print_head_plan) {
    auto reroutes = profile::resolve::check_support_filament_slots(config);
    if (!reroutes.empty()) result["print_head_reroutes"] = record::to_value(reroutes);
  }
  return result;
}

}  // namespace dispatch::profiles::profile_methods
