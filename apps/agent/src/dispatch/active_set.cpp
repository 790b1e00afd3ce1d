/*
 * Handles the active_set.* calls against the preset store: reading the set, binding a head's
 * extruder and filament, and making a coloured copy of a filament preset. dispatch picks the
 * handler by the full method name, and each handler turns a store failure into an RPC error
 * through profile_rpc_error. The two writing handlers check their parameters first, then write,
 * and send a preset event only once the store has accepted the writes. No state is kept here
 * between calls.
 */
#include "dispatch/active_set.hpp"

#include <limits>

#include "dispatch/profile_rpc.hpp"
#include "profile/active_set_dto.hpp"
#include "profile/inheritance.hpp"
#include "profile/store.hpp"
#include "profile/values.hpp"

namespace dispatch::active_set {
namespace {

using nlohmann::json;
using profile::store::PresetStore;
using server::DispatchResult;
using server::RpcError;

constexpr const char* kColorKey = "filament_color_hex";

// A non-negative integer of at most 32 bits; anything else counts as missing.
std::optional<std::uint32_t> index_param(const json& params, const char* key) {
  // param gives a null pointer for an absent key, so absent, negative, fractional, textual and too
  // large values all end as nullopt, and set_slot reports each of them as a missing slot_idx.
  const json* v = param(params, key);
  if (!v) return std::nullopt;
  // Parsed JSON holds non-negative integers as unsigned, while values built in C++ from an int are
  // signed, so both kinds are tested. The range is checked at 64 bits before the cast: 4294967296
  // is refused here rather than wrapping to slot 0.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

// Unlike the other parameters this one is never refused: an absent, non-string or unknown origin
// counts as User.
record::BindingOrigin origin_param(const json& params) {
  const json* v = param(params, "binding_origin");
  if (v && v->is_string()) {
    if (*v == "vendor_default") return record::BindingOrigin::VendorDefault;
    if (*v == "auto_from_machine") return record::BindingOrigin::AutoFromMachine;
  }
  return record::BindingOrigin::User;
}

// The filament a spool may be bound to: an existing, live filament preset.
std::expected<requests::Preset, RpcError> spool_filament(const PresetStore& store,
                                                         const record::Uuid& id) {
  auto preset = store.get(id);
  if (!preset) return std::unexpected(profile_rpc_error(preset.error()));
  // A deleted preset can still come back from the store with deleted_at set, so finding the id is
  // not enough; the kind is checked too, since any preset's id could be given.
  if (preset->kind != record::PresetKind::Filament || preset->deleted_at) {
    return internal_failure("spool must reference an available filament preset");
  }
  return std::move(*preset);
}

DispatchResult get(PresetStore& store) {
  auto set = store.load_active_set();
  if (!set) return std::unexpected(profile_rpc_error(set.error()));
  return record::to_value(profile::dto::active_set_to_dto(*set));
}

// Absent keys keep the slot's present binding and null clears it. With slot_idx 0 and only
// filament_preset_id given, ext is filled from the stored slot and fil from the call, and both are
// written together.
DispatchResult set_slot(PresetStore& store, core::EventSenders& events, const json& params) {
  auto slot = index_param(params, "slot_idx");
  if (!slot) return internal_failure("missing slot_idx");
  auto extruder = read_optional_uuid(params, "extruder_preset_id");
  if (!extruder) return std::unexpected(extruder.error());
  auto filament = read_optional_uuid(params, "filament_preset_id");
  if (!filament) return std::unexpected(filament.error());
  // value_or folds absent and null into the same empty id; the outer optionals are still needed
  // below to tell which of the two it was.
  std::optional<record::Uuid> ext = extruder->value_or(std::nullopt);
  std::optional<record::Uuid> fil = filament->value_or(std::nullopt);
  // The set is loaded only when something has to be kept. A slot that has no entry yet gives a
  // null pointer, and the id not given then stays empty.
  if (!*extruder || !*filament) {
    auto set = store.load_active_set();
    if (!set) return std::unexpected(profile_rpc_error(set.error()));
    const auto* current = set->slot(*slot);
    if (!*extruder) ext = current ? current->extruder_preset_id : std::nullopt;
    if (!*filament) fil = current ? current->filament_preset_id : std::nullopt;
  }
  if (auto r = store.set_head_filament(*slot, ext, fil, origin_param(params)); !r) {
    return std::unexpected(profile_rpc_error(r.error()));
  }
  // The event carries the complete binding after the merge, including an id the caller left out,
  // so a listener need not read the set again.
  send_preset_event(events, {profile::dto::SlotBindingChanged{*slot, ext, fil}});
  return json{{"op", "set_slot"}, {"slot_idx", *slot}};
}

// Takes exactly '#' and six hex digits of either case. The short form, an alpha part and a missing
// '#' all fail, mostly on the length of 7.
bool is_color(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Every check of the source, the setting and the lock runs before the copy is made, so a call
// refused by one of them creates no preset.
DispatchResult clone_spool_color(PresetStore& store, core::EventSenders& events,
                                 const server::CallContext& context, const json& params) {
  auto source_id = read_optional_uuid(params, "filament_preset_id");
  if (!source_id) return std::unexpected(source_id.error());
  // Here absent and null mean the same refusal, unlike in set_slot: there is no present value to
  // keep and nothing to clear. Past this line the triple dereference is valid.
  if (!*source_id || !**source_id) return internal_failure("missing filament_preset_id");
  const json* raw_color = param(params, "color");
  if (!raw_color || !raw_color->is_string() || !is_color(raw_color->get<std::string>())) {
    return internal_failure("color must be #RRGGBB");
  }
  std::string color = raw_color->get<std::string>();
  // Letters are raised to upper case before the colour is validated, named and stored, so #a0b1c2
  // and #A0B1C2 give the same name and value.
  for (char& c : color) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  auto source = spool_filament(store, ***source_id);
  if (!source) return std::unexpected(source.error());

  const auto catalog = store.settings_schema();
  const auto* def = catalog.find(record::SettingScope::Filament, kColorKey);
  if (!def) return internal_failure("missing color setting");
  if (def->physical_only) return internal_failure("color setting is physical-only");
  if (auto valid = profile::validate_setting_value(*def, record::SettingValue(color)); !valid) {
    return std::unexpected(profile_rpc_error(valid.error()));
  }
  // The lock that counts is the effective one for this key on the source preset, worked out over a
  // snapshot of all presets. Only the two strictest levels tested below refuse the copy.
  auto level =
      profile::store::effective_lock_level(store.presets_snapshot(), source->id, kColorKey);
  if (!level) return std::unexpected(profile_rpc_error(level.error()));
  if (*level == record::LockLevel::CalibrationOnly || *level == record::LockLevel::FullyLocked) {
    return internal_failure("filament color is locked");
  }

  const std::string name = source->display_name + " (" + color + ")";
  // A user preset is cloned, which gives a sibling under the same parent; one from another source
  // is derived, which gives a child that inherits from it.
  auto copy = source->source == record::PresetSource::User
                  ? store.clone_user_preset(source->id, name, &context)
                  : store.derive_preset(source->id, record::PresetKind::Filament, name, &context);
  if (!copy) return std::unexpected(profile_rpc_error(copy.error()));
  if (auto set = store.set_value_from_params(*copy, kColorKey, record::SettingValue(color),
                                             profile::store::WriteCaller::User, &context);
      !set) {
    return std::unexpected(profile_rpc_error(set.error()));
  }
  // The preset is read back after the colour is written, so that both the event and the answer
  // show the copy with its new colour.
  auto created = store.get(*copy);
  if (!created) return std::unexpected(profile_rpc_error(created.error()));
  auto dto = profile::dto::preset_to_dto(*created);
  send_preset_event(events, {profile::dto::PresetCreated{dto}});
  return json{{"op", "clone_spool_color"}, {"preset", record::to_value(dto)}, {"color", color}};
}

}  // namespace

// Callers unwrap in three steps: the expected holds a bad value's error, an empty outer optional
// means the key is absent, and an empty inner one means null.
std::expected<std::optional<std::optional<record::Uuid>>, RpcError> read_optional_uuid(
    const json& params, const char* key) {
  const json* v = param(params, key);
  if (!v) return std::nullopt;
  // The inner optional is spelled out because a bare std::nullopt would make the outer one empty,
  // and null would then read as absent.
  if (v->is_null())
    return std::optional<std::optional<record::Uuid>>(std::optional<record::Uuid>());
  if (!v->is_string()) return internal_failure(std::string(key) + " must be a uuid string or null");
  auto id = record::Uuid::parse(v->get<std::string>());
  if (!id) {
    return internal_failure("invalid " + std::string(key) + ": UUID parsing failed: " + id.error());
  }
  return std::optional<std::optional<record::Uuid>>(std::optional<record::Uuid>(*id));
}

// Names are compared whole, prefix included; a name not listed here ends in unknown_method, even
// within active_set.
DispatchResult dispatch(PresetStore& store, core::EventSenders& events, bool dual_extruder_enabled,
                        const server::CallContext& context, const std::string& method,
                        const json& params) {
  if (method == "active_set.get") return get(store);
  if (method == "active_set.set_slot") return set_slot(store, events, params);
  if (method == "active_set.clone_spool_color") {
    return clone_spool_color(store, events, context, params);
  }
  return unknown_method(method);
}

}  // namespace dispatch::active_set
