// The store's read questions about the active selection: the flat settings map, the slice
// configuration and its variants, the nozzles presets are made for, and extruder candidates.
#include <algorithm>
#include <cctype>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "profile/calibration/calibration.hpp"
#include "profile/presets/lineage.hpp"
#include "profile/presets/store_write.hpp"
#include "profile/store/store.hpp"

namespace profile::store {
namespace {

using record::PresetKind;

// Finds a preset that can be used for the asked kind. A missing id, a deleted record and a kind
// mismatch each give their own error, and deletion is tested before kind, so a deleted preset of
// the wrong kind is reported as deleted. The pointer goes into the caller's map and is good only
// while that map keeps the entry.
std::expected<const Preset*, ProfileError> preset_of_kind(const presets::PresetMap& presets,
                                                          const record::Uuid& id, PresetKind kind) {
  auto it = presets.find(id);
  if (it == presets.end()) return std::unexpected(ProfileError::preset_not_found(id));
  if (it->second.deleted_at) return std::unexpected(ProfileError::preset_deleted(id));
  if (it->second.kind != kind) {
    return std::unexpected(ProfileError::invalid_scope(
        "kind mismatch: requested " + std::string(presets::kind_name(kind)) + ", preset is " +
        std::string(presets::kind_name(it->second.kind))));
  }
  return &it->second;
}

// Integers widen to double, so a nozzle written as 1 reads as 1.0. Text, lists and other types
// give nullopt and are not parsed.
std::optional<double> as_number(const record::SettingValue& v) {
  if (v.is_int()) return static_cast<double>(std::get<std::int64_t>(v.v));
  if (v.is_float()) return std::get<double>(v.v);
  return std::nullopt;
}

std::vector<resolve::CalibrationValue> calibration_values(
    const std::vector<calibration::PhysicalCalibration>& rows) {
  std::vector<resolve::CalibrationValue> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({row.key, row.slot_idx, row.value});
  return out;
}

}  // namespace

// Applies one request's preset swaps to a copy of the active set; nothing is stored. The steps run
// machine, process, filament, and the first failure ends the call with its error, so the caller
// never gets a half-changed set. An override with no ids returns the set as it came.
std::expected<active_set::ActiveSet, ProfileError> resolve_extruder_slots(
    active_set::ActiveSet set, const presets::PresetMap& presets, const SlicePresetOverride& o) {
  if (o.machine_preset_id) {
    auto machine = preset_of_kind(presets, *o.machine_preset_id, PresetKind::Machine);
    if (!machine) return std::unexpected(machine.error());
    // Naming the machine that is already active still checks that preset, but leaves the slots and
    // their bindings alone. Only a different machine rebuilds them.
    if (set.machine_preset_id != o.machine_preset_id) {
      // Another machine brings its own heads and their extruder presets.
      auto slots =
          presets::resolve_value(presets, *o.machine_preset_id, "extruder_slots", std::nullopt);
      // Two layers are tested here: an error from the lookup ends the call, while a successful
      // lookup that found nothing leaves an empty optional, and the set then keeps its present
      // slots or count.
      if (!slots) return std::unexpected(slots.error());
      auto count =
          presets::resolve_value(presets, *o.machine_preset_id, "extruder_count", std::nullopt);
      if (!count) return std::unexpected(count.error());
      if (*count) {
        // read_extruder_count takes a preset, so the resolved value is put into an empty one to be
        // read by the same rules. If it yields no number, the old count stays.
        Preset probe;
        probe.values.emplace("extruder_count", (*count)->value);
        if (auto n = read_extruder_count(probe)) set.extruder_count = *n;
      }
      if (*slots && (*slots)->value.is_list()) {
        std::vector<active_set::ActiveSlot> next;
        const auto& list = std::get<record::SettingValue::List>((*slots)->value.v);
        // The new slot list is exactly as long as the machine's list. With one old slot and a list
        // of two, slot 0 starts as a copy of the old slot 0, slot 1 starts fresh with index 1, and
        // old slots past the end are dropped. An empty list leaves no slots.
        for (std::uint32_t i = 0; i < list.size(); ++i) {
          active_set::ActiveSlot slot;
          slot.slot_idx = i;
          if (const auto* old = set.slot(i)) slot = *old;
          // The copied slot may still name the former machine's extruder preset, so the id is
          // cleared before the list entry is read. An entry that is not text or does not parse as
          // a UUID leaves the slot without an extruder preset.
          slot.extruder_preset_id.reset();
          if (list[i].is_text()) {
            if (auto id = record::Uuid::parse(std::get<std::string>(list[i].v))) {
              slot.extruder_preset_id = *id;
            }
          }
          slot.binding_origin = record::BindingOrigin::AutoFromMachine;
          next.push_back(std::move(slot));
        }
        set.slots = std::move(next);
      }
    }
    set.machine_preset_id = o.machine_preset_id;
  }
  if (o.process_preset_id) {
    auto process = preset_of_kind(presets, *o.process_preset_id, PresetKind::Process);
    if (!process) return std::unexpected(process.error());
    set.process_preset_id = o.process_preset_id;
  }
  if (o.filament_preset_id) {
    auto filament = preset_of_kind(presets, *o.filament_preset_id, PresetKind::Filament);
    if (!filament) return std::unexpected(filament.error());
    active_set::ActiveSpool* target = nullptr;
    // With an index the swap goes to the spool carrying that spool_idx, which need not be its
    // position in the vector. Without one the target is clear only if the set holds exactly one
    // spool; zero spools and two spools both end in the ambiguity error, which carries the count.
    if (o.filament_spool_idx) {
      for (auto& s : set.spools) {
        if (s.spool_idx == *o.filament_spool_idx) target = &s;
      }
      if (!target) return std::unexpected(ProfileError::spool_not_in_set(*o.filament_spool_idx));
    } else {
      if (set.spools.size() != 1) {
        return std::unexpected(
            ProfileError::ambiguous_filament_swap(static_cast<std::uint32_t>(set.spools.size())));
      }
      target = &set.spools.front();
    }
    target->filament_preset_id = o.filament_preset_id;
  }
  return set;
}

// Looks in three places in order: the preset's own values, its parent chain, then the catalog
// default. The preset itself need not be in the map, since only its inherits_id is looked up
// there. A failed parent lookup counts as no value and falls through to the default. The first
// value found decides: if it is not a number the answer is nullopt, with no further search.
std::optional<double> preset_nozzle_diameter(const Preset& preset,
                                             const presets::PresetMap& presets,
                                             const settings::SettingsSchema& catalog) {
  std::string_view key;
  switch (preset.kind) {
    case PresetKind::Process: key = "process_for_nozzle"; break;
    case PresetKind::Filament: key = "filament_for_nozzle"; break;
    case PresetKind::Extruder: key = "nozzle_diameter"; break;
    // Machines have no single nozzle key here, so they leave before any lookup.
    case PresetKind::Machine: return std::nullopt;
  }
  std::optional<record::SettingValue> found;
  const std::string k(key);
  if (auto it = preset.values.find(k); it != preset.values.end()) found = it->second;
  if (!found && preset.inherits_id) {
    auto v = presets::resolve_value(presets, *preset.inherits_id, key, std::nullopt);
    if (v && *v) found = (*v)->value;
  }
  if (!found) {
    if (const auto* def = resolve::find_def(catalog, key)) found = def->default_value;
  }
  if (!found) return std::nullopt;
  return as_number(*found);
}

// Resolves each catalog key for the selection, then lays cross-scope overrides over the result.
// One key that fails to resolve fails the whole map.
std::expected<resolve::ResolvedMap, ProfileError> PresetStore::flat_map(
    const resolve::PresetSelection& selection) const {
  // All three locks are held to the end, so the values come from one state of catalog, presets and
  // overlay. The other methods here that need both also take the catalog lock before the presets
  // lock; keep that order, as a reversed one could deadlock.
  std::shared_lock catalog_lock(catalog_mutex_);
  std::lock_guard presets_lock(presets_mutex_);
  std::lock_guard overlay_lock(overlay_mutex_);
  resolve::ResolvedMap map;
  for (const auto& def : catalog_.defs) {
    auto v = resolve::resolve_key_for_selection(def.scope, selection, def.key, presets_map_,
                                                overlay_, catalog_);
    if (!v) return std::unexpected(v.error());
    map.insert_or_assign(def.key, std::move(*v));
  }
  // A second pass is needed because an override may stand in the catalog before its target; by now
  // both are in the map whatever their order.
  for (const auto& def : catalog_.defs) {
    if (!def.cross_scope_override_of) continue;
    const auto& target = *def.cross_scope_override_of;
    // A by-slot override needs the extruder slots, which a flat map has none of: the slice
    // configuration applies it per slot (resolve::apply_cross_scope_overrides).
    if (target.bind == record::CrossScopeBind::BySlot) {
      base::log::warn("cross-scope BySlot bind needs extruder slots; skipping override",
                      {{"target_key", target.key}});
      continue;
    }
    auto t = map.find(target.key);
    if (t == map.end()) continue;
    auto s = map.find(def.key);
    // The target keeps its own lock level and warning; value and provenance come across.
    if (s == map.end() || s->second.source == record::SourceLayer::LibslicrDefault) continue;
    t->second.value = s->second.value;
    t->second.source = s->second.source;
    t->second.layer_preset_id = s->second.layer_preset_id;
    t->second.layer_suggestion_id = s->second.layer_suggestion_id;
  }
  return map;
}

// Loads the active set, applies the request's overrides and resolves the configuration. It returns
// the overridden set with the configuration, so that callers see the selection the values were
// resolved for.
std::expected<std::pair<active_set::ActiveSet, resolve::ResolvedConfig>, ProfileError>
PresetStore::resolve_slice_config(const std::optional<std::string>& printer_id,
                                  const SlicePresetOverride& override_) const {
  // Absent and empty differ: without a printer id the resolver gets a null pointer, while a
  // printer with no calibration rows gives it a pointer to an empty list.
  std::optional<std::vector<resolve::CalibrationValue>> calibration;
  active_set::ActiveSet set;
  {
    // The connection is held only for this block, so the longer resolving work below does not keep
    // other users of the database waiting.
    auto conn = connection_->lock();
    auto loaded = active_set::load(conn.get());
    if (!loaded) return std::unexpected(loaded.error());
    set = std::move(*loaded);
    if (printer_id) {
      auto rows = calibration::list_physical(conn.get(), *printer_id);
      if (!rows) return std::unexpected(rows.error());
      calibration = calibration_values(*rows);
    }
  }
  // Presets and overlay are copied, so later changes to the store do not reach this resolution.
  // The slot step and the configuration both read this one presets copy and so agree with each
  // other. The catalog is used in place, which is why its shared lock lasts through the build.
  presets::PresetMap presets = presets_snapshot();
  auto overridden = resolve_extruder_slots(std::move(set), presets, override_);
  if (!overridden) return std::unexpected(overridden.error());
  Overlay overlay_copy = overlay();
  std::shared_lock catalog_lock(catalog_mutex_);
  auto config = resolve::build_resolved_config(*overridden, presets, overlay_copy, catalog_,
                                               calibration ? &*calibration : nullptr, printer_id);
  if (!config) return std::unexpected(config.error());
  return std::pair{std::move(*overridden), std::move(*config)};
}

std::expected<resolve::ResolvedConfig, ProfileError> PresetStore::resolve_slice_config_for_slicing(
    const std::optional<std::string>& printer_id, const SlicePresetOverride& override_) const {
  auto r = resolve_slice_config(printer_id, override_);
  if (!r) return std::unexpected(r.error());
  return std::move(r->second);
}

std::expected<std::pair<resolve::ResolvedConfig, resolve::NozzleMaps>, ProfileError>
PresetStore::resolve_slice_config_with_nozzles(const std::optional<std::string>& printer_id,
                                               const SlicePresetOverride& override_) const {
  auto r = resolve_slice_config_for_print(printer_id, override_);
  if (!r) return std::unexpected(r.error());
  return std::pair{std::move(r->config), std::move(r->nozzles)};
}

// The set and configuration are moved into the result first, and the nozzle maps are then computed
// from the result's own members, because the source pair is already moved from.
std::expected<PrintResolution, ProfileError> PresetStore::resolve_slice_config_for_print(
    const std::optional<std::string>& printer_id, const SlicePresetOverride& override_) const {
  auto r = resolve_slice_config(printer_id, override_);
  if (!r) return std::unexpected(r.error());
  PrintResolution out{std::move(r->first), std::move(r->second), {}};
  out.nozzles = resolve::nozzle_profile_maps(out.set, out.config);
  return out;
}

// Reports the first extruder or filament preset that names its printer models without naming this
// machine's. Whatever is unknown passes: no machine selected, a machine without a model or with a
// blank one, an id not in the map, or a preset without a model list.
std::expected<void, ProfileError> PresetStore::check_presets_fit_machine(
    const active_set::ActiveSet& set) const {
  if (!set.machine_preset_id) return {};
  std::lock_guard presets_lock(presets_mutex_);
  auto machine = presets_map_.find(*set.machine_preset_id);
  if (machine == presets_map_.end() || !machine->second.printer_model) return {};
  const std::string model(base::trim_white_space(*machine->second.printer_model));
  if (model.empty()) return {};
  // Stored model lists are compared as they stand, so they must already hold names in key form:
  // "QIDI X-Max 4" is looked up as "qidi x-max 4". The error carries the trimmed name in its
  // original case.
  const std::string wanted = printer_model_key(model);
  auto check = [&](const std::optional<record::Uuid>& id) -> std::expected<void, ProfileError> {
    if (!id) return {};
    auto it = presets_map_.find(*id);
    if (it == presets_map_.end() || !it->second.compatible_printer_models) return {};
    const auto& models = *it->second.compatible_printer_models;
    if (std::find(models.begin(), models.end(), wanted) != models.end()) return {};
    return std::unexpected(ProfileError::preset_not_for_machine(it->second.display_name, model));
  };
  for (const auto& slot : set.slots) {
    if (auto r = check(slot.extruder_preset_id); !r) return r;
  }
  for (const auto& spool : set.spools) {
    if (auto r = check(spool.filament_preset_id); !r) return r;
  }
  return {};
}

// The result lines up with the input by index; a preset without a known nozzle holds nullopt at
// its place and is not left out.
std::vector<std::optional<double>> PresetStore::preset_nozzles(
    const std::vector<Preset>& presets) const {
  std::shared_lock catalog_lock(catalog_mutex_);
  std::lock_guard presets_lock(presets_mutex_);
  std::vector<std::optional<double>> out;
  out.reserve(presets.size());
  for (const auto& p : presets) out.push_back(preset_nozzle_diameter(p, presets_map_, catalog_));
  return out;
}

// Lists the undeleted extruder presets that fit a model. A blank model name turns the filter off,
// and a preset without a model list fits every printer.
std::vector<ExtruderCandidate> PresetStore::extruder_presets(std::string_view printer_model) const {
  auto listed = list_presets(
      {.include_deleted = false, .source = std::nullopt, .kind = PresetKind::Extruder});
  const std::string model = printer_model_key(printer_model);
  std::shared_lock catalog_lock(catalog_mutex_);
  std::lock_guard presets_lock(presets_mutex_);
  std::vector<ExtruderCandidate> out;
  for (const auto& p : listed) {
    if (!model.empty() && p.compatible_printer_models &&
        std::find(p.compatible_printer_models->begin(), p.compatible_printer_models->end(),
                  model) == p.compatible_printer_models->end()) {
      continue;
    }
    ExtruderCandidate c;
    c.id = p.id;
    c.display_name = p.display_name;
    c.ancestors = presets::ancestor_ids(presets_map_, p.id);
    c.nozzle = preset_nozzle_diameter(p, presets_map_, catalog_);
    // This tells a set diameter from an assumed one. The lookup is given no catalog, so with a
    // catalog default of 0.4 and no preset value, nozzle is 0.4 while has_nozzle_diameter is
    // false. A failed lookup also reads as false.
    auto own = presets::resolve_value(presets_map_, p.id, "nozzle_diameter", std::nullopt);
    c.has_nozzle_diameter = own && own->has_value();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace profile::store
