/*
 * Answers the `active_set.` methods, which the router finds through `table()` at the end. Most
 * handlers follow one path: read the members, refuse the first bad one, write through
 * `profile::active_set` on the store's connection, then send a preset event and answer with the
 * `op`. Events go out only after the write has succeeded, so listeners are not told of a refused
 * change. `clone_spool_color` works through the preset store instead, and `machine_spool_slots`
 * turns a printer's report into the slots that the spool sync records.
 */
#include "dispatch/profiles/active_set.hpp"

#include <algorithm>
#include <limits>

#include "dispatch/edit_client.hpp"
#include "dispatch/method.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/result_mapping.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "profile/active_set/active_set.hpp"
#include "profile/active_set/active_set_dto.hpp"
#include "profile/active_set/spool_sync.hpp"
#include "profile/active_set/units.hpp"
#include "profile/presets/inheritance.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/store.hpp"
#include "requests/member_checks.hpp"

namespace dispatch::profiles::active_set {
namespace {

using nlohmann::json;
using profile::store::PresetStore;
using server::DispatchResult;
using server::RpcError;

// The lookup in the catalog, the lock check and the write all use this key, so the lock that is
// checked is that of the value written.
constexpr const char* kColorKey = "filament_color_hex";

// A refusal of the family: Internal with a fixed text, whatever the member lacked.
auto refusal(std::string text) {
  // The closure owns the text, as it is called after this function has returned.
  return [text = std::move(text)](const requests::Lack&) { return internal_failure(text); };
}

// The refusal of a preset id that is no UUID.
auto malformed_id(const char* key) {
  // Keeps only the pointer, so `key` must outlive the returned closure; the callers pass string
  // literals.
  return [key](const std::string&, const std::string& why) {
    return internal_failure("invalid " + std::string(key) + ": UUID parsing failed: " + why);
  };
}

// A member without text and any unknown text both count as `User`. For a spool that is the careful
// choice, since a sync from the machine leaves the user's own bindings alone.
record::BindingOrigin origin_param(const requests::Member<std::string>& binding_origin) {
  if (const std::string* text = binding_origin.get()) {
    if (*text == "vendor_default") return record::BindingOrigin::VendorDefault;
    if (*text == "auto_from_machine") return record::BindingOrigin::AutoFromMachine;
  }
  return record::BindingOrigin::User;
}

// The filament a spool may be bound to: an existing, live filament preset.
std::expected<requests::Preset, RpcError> spool_filament(const PresetStore& store,
                                                         const record::Uuid& id) {
  auto preset = store.get(id);
  if (!preset) return std::unexpected(from_profile_error(preset.error()));
  // A preset of another kind and a deleted one get the same answer, so the caller cannot tell
  // which it was.
  if (preset->kind != record::PresetKind::Filament || preset->deleted_at) {
    return internal_failure("spool must reference an available filament preset");
  }
  return std::move(*preset);
}

DispatchResult get(const Call& call) {
  PresetStore& store = *call.state->presets;
  auto set = profile::active_set::load(*store.connection());
  if (!set) return std::unexpected(from_profile_error(set.error()));
  return record::to_value(profile::active_set::active_set_to_dto(*set));
}

DispatchResult set_slot(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const json& params = call.params;
  const auto p = read_members<requests::SetSlotParams>(params);
  auto slot = requests::required(p.slot_idx, refusal("missing slot_idx"));
  if (!slot) return std::unexpected(slot.error());
  // Keeps an absent member apart from a null one, here and for the filament, and `bind_head`
  // receives that difference; see `read_optional_uuid`.
  auto extruder = read_optional_uuid(p.extruder_preset_id, "extruder_preset_id");
  if (!extruder) return std::unexpected(extruder.error());
  auto filament = read_optional_uuid(p.filament_preset_id, "filament_preset_id");
  if (!filament) return std::unexpected(filament.error());
  auto bound = profile::active_set::bind_head(*store.connection(), *slot, *extruder, *filament,
                                              origin_param(p.binding_origin));
  if (!bound) return std::unexpected(from_profile_error(bound.error()));
  // Carries the extruder and filament that `bind_head` returned, not the parameters, which may
  // have been absent.
  send_preset_event(events,
                    {profile::store::SlotBindingChanged{*slot, bound->extruder, bound->filament}});
  return json{{"op", "set_slot"}, {"slot_idx", *slot}};
}

DispatchResult set_spool(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const json& params = call.params;
  const auto p = read_members<requests::SetSpoolParams>(params);
  auto spool = requests::required(p.spool_idx, refusal("missing spool_idx"));
  if (!spool) return std::unexpected(spool.error());
  // A set that cannot be read is answered before a refused parameter of the spool.
  auto refuse = [&](RpcError error) -> DispatchResult {
    // Loaded only for its error; the set itself is dropped. A missing `spool_idx` is answered
    // above without this load.
    if (auto set = profile::active_set::load(*store.connection()); !set) {
      return std::unexpected(from_profile_error(set.error()));
    }
    return std::unexpected(std::move(error));
  };
  profile::active_set::SpoolEdit edit;
  auto filament = read_optional_uuid(p.filament_preset_id, "filament_preset_id");
  if (!filament) return refuse(filament.error());
  edit.filament = *filament;
  // The first test asks whether the member was given, the second whether it was more than null.
  // Only a real id is looked up, so null passes without a preset check.
  if (edit.filament && *edit.filament) {
    if (auto usable = spool_filament(store, **edit.filament); !usable) {
      return refuse(usable.error());
    }
  }
  edit.head = p.head_idx.value();
  // Left unset when the member is absent. With null, `emplace` still sets the outer optional
  // around an empty one, so the edit can tell "not mentioned" from "no slot".
  if (p.machine_slot.present) {
    auto slot =
        requests::optional(p.machine_slot, refusal("machine_slot must be a string or null"));
    if (!slot) return refuse(slot.error());
    edit.machine_slot.emplace(std::move(*slot));
  }
  edit.origin = origin_param(p.binding_origin);
  auto written = profile::active_set::set_spool(*store.connection(), *spool, edit);
  if (!written) return std::unexpected(from_profile_error(written.error()));
  // Takes the filament and slot from the written binding, so the event is complete even when the
  // call named only one of them.
  send_preset_event(events, {profile::store::SpoolBindingChanged{
                                *spool, written->filament_preset_id, written->machine_slot}});
  return json{{"op", "set_spool"}, {"spool_idx", *spool}};
}

DispatchResult set_print_head(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const json& params = call.params;
  const auto p = read_members<requests::SetPrintHeadParams>(params);
  // Null is a valid request here, for no head, so an absent member is refused instead of being
  // read as null.
  if (!p.head.present) return internal_failure("missing head");
  auto given = requests::optional(p.head, refusal("head must be a head number or null"));
  if (!given) return std::unexpected(given.error());
  const std::optional<std::uint32_t> head = *given;
  auto prev = profile::active_set::set_print_head(*store.connection(), head);
  if (!prev) return std::unexpected(from_profile_error(prev.error()));
  // Setting the head that is already set succeeds without an event: with 1 before and 1 asked for,
  // nothing is sent.
  if (*prev != head) send_preset_event(events, {profile::store::PrintHeadChanged{head, *prev}});
  return json{{"op", "set_print_head"}, {"head", head ? json(*head) : json()}};
}

DispatchResult set_spool_count(const Call& call) {
  PresetStore& store = *call.state->presets;
  const json& params = call.params;
  const auto p = read_members<requests::ActiveSetCountParams>(params);
  auto count = requests::required(p.count, refusal("missing count"));
  if (!count) return std::unexpected(count.error());
  if (auto r = profile::active_set::set_spool_count(*store.connection(), *count); !r) {
    return std::unexpected(from_profile_error(r.error()));
  }
  return json{{"op", "set_spool_count"}, {"count", *count}};
}

DispatchResult set_extruder_count(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const bool dual_extruder_enabled = call.state->idex_dual_extruder_enabled;
  const json& params = call.params;
  const auto p = read_members<requests::ActiveSetCountParams>(params);
  auto count = requests::required(p.count, refusal("missing count"));
  if (!count) return std::unexpected(count.error());
  auto change =
      profile::active_set::set_extruder_count(*store.connection(), *count, dual_extruder_enabled);
  if (!change) return std::unexpected(from_profile_error(change.error()));
  // Sent after every successful call, even when the count stays the same; listeners can compare it
  // with `prev_count`.
  send_preset_event(events, {profile::store::ExtruderCountChanged{*count, change->prev_count}});
  // Changing the count can also clear the chosen print head. Listeners then get a second event: if
  // head 1 was cleared, it says none now and 1 before.
  if (change->cleared_print_head) {
    send_preset_event(events,
                      {profile::store::PrintHeadChanged{std::nullopt, change->cleared_print_head}});
  }
  return json{{"op", "set_extruder_count"}, {"count", *count}};
}

// Records which printer slot and head feed each spool, keeping the filament the user bound;
// spools the user bound by hand are left alone.
DispatchResult sync_spools_from_machine(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const json& params = call.params;
  const auto p = read_members<requests::SyncSpoolsParams>(params);
  auto objects = requests::required(p.objects, [](const requests::Lack& lack) {
    // A list over its limit is answered as invalid params with the reader's own message; anything
    // else wrong with the member gives the fixed internal text.
    if (requests::past_its_bound(lack)) {
      return std::unexpected(server::RpcError::invalid_params("objects: " + lack.reader.message));
    }
    return refusal("missing objects")(lack);
  });
  if (!objects) return std::unexpected(objects.error());
  std::vector<std::string> names;
  for (const auto& o : *objects) {
    // Entries that could not be read as text are skipped and do not fail the call.
    if (o.read) names.push_back(*o.read);
  }
  std::optional<json> settings;
  if (p.config_settings.present) settings = *p.config_settings.read;
  std::optional<json> status;
  if (p.status.present) status = *p.status.read;
  auto slots = machine_spool_slots(names, settings, status);
  // Nothing has been written yet, so a report that cannot be mapped leaves every binding as it
  // was.
  if (!slots) return internal_failure(slots.error());
  std::vector<profile::active_set::MachineSpool> machine;
  for (const auto& slot : *slots) machine.push_back({slot.slot, slot.tool, slot.head});
  auto sync = profile::active_set::sync_spools_from_machine(*store.connection(), machine);
  if (!sync) return std::unexpected(from_profile_error(sync.error()));
  // One event for each changed spool, none for the skipped ones, which appear only as `skipped` in
  // the answer.
  for (const auto& spool : sync->changed) {
    send_preset_event(events, {profile::store::SpoolBindingChanged{
                                  spool.spool_idx, spool.filament_preset_id, spool.machine_slot}});
  }
  return json{
      {"op", "sync_spools_from_machine"}, {"written", sync->written}, {"skipped", sync->skipped}};
}

// The length is checked first, so `text[0]` and `begin() + 1` are valid. "#1a2B3c" passes; "#fff"
// and "1a2B3c0" do not.
bool is_color(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Makes a copy of a filament preset in another color and leaves the source unchanged. The color,
// the source and the lock are all checked before the copy is made, so a refusal by any of them
// leaves no new preset behind.
DispatchResult clone_spool_color(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const server::CallContext& context = call.context;
  const json& params = call.params;
  const auto p = read_members<requests::CloneSpoolColorParams>(params);
  // Absent and null are both missing; a value of another kind is no id.
  auto source_id = requests::uuid(
      p.filament_preset_id,
      [](const requests::Lack& lack) {
        return internal_failure(lack.kind == requests::Lack::mistyped
                                    ? "filament_preset_id must be a uuid string or null"
                                    : "missing filament_preset_id");
      },
      malformed_id("filament_preset_id"));
  if (!source_id) return std::unexpected(source_id.error());
  auto given = requests::required(p.color, refusal("color must be #RRGGBB"));
  // Missing, of the wrong type and badly written all get the same text.
  if (!given || !is_color(*given)) return internal_failure("color must be #RRGGBB");
  std::string color = std::move(*given);
  // "#1a2b3c" becomes "#1A2B3C", and from here on the name, the stored value and the answer all
  // use that spelling.
  for (char& c : color) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  auto source = spool_filament(store, *source_id);
  if (!source) return std::unexpected(source.error());

  const auto catalog = store.settings_schema();
  const auto* def = catalog.find(record::SettingScope::Filament, kColorKey);
  if (!def) return internal_failure("missing color setting");
  if (def->physical_only) return internal_failure("color setting is physical-only");
  // Checked against the catalog's definition now, because the copy must not be made for a value
  // the setting refuses.
  if (auto valid = profile::settings::validate_setting_value(*def, record::SettingValue(color));
      !valid) {
    return std::unexpected(from_profile_error(valid.error()));
  }
  // Asked of the source, as the copy does not exist yet. Only the two levels below refuse; any
  // other lets the color through.
  auto level =
      profile::presets::effective_lock_level(store.presets_snapshot(), source->id, kColorKey);
  if (!level) return std::unexpected(from_profile_error(level.error()));
  if (*level == record::LockLevel::CalibrationOnly || *level == record::LockLevel::FullyLocked) {
    return internal_failure("filament color is locked");
  }

  const std::string name = source->display_name + " (" + color + ")";
  // A user's preset is cloned, while one from any other source gets a user preset derived from it.
  // Either way the name shows the color, such as "PLA (#1A2B3C)".
  auto copy = source->source == record::PresetSource::User
                  ? store.clone_user_preset(source->id, name, edit_client(context))
                  : store.derive_preset(source->id, record::PresetKind::Filament, name,
                                        edit_client(context));
  if (!copy) return std::unexpected(from_profile_error(copy.error()));
  if (auto set = store.set_value(*copy, kColorKey, record::SettingValue(color),
                                 profile::store::WriteCaller::User, {}, edit_client(context));
      !set) {
    return std::unexpected(from_profile_error(set.error()));
  }
  // Read again so that the event and the answer describe the copy as stored after the color was
  // set, not as it was first made.
  auto created = store.get(*copy);
  if (!created) return std::unexpected(from_profile_error(created.error()));
  auto dto = profile::store::preset_to_dto(*created);
  send_preset_event(events, {profile::store::PresetCreated{dto}});
  return json{{"op", "clone_spool_color"}, {"preset", record::to_value(dto)}, {"color", color}};
}

}  // namespace

// Three outcomes besides an error: an absent member gives an empty outer optional, null gives a
// set outer one with nothing inside, and an id fills both. Callers therefore test the outer
// optional before the inner one.
std::expected<std::optional<std::optional<record::Uuid>>, RpcError> read_optional_uuid(
    const requests::Member<std::string>& member, const char* key) {
  if (!member.present) return std::nullopt;
  auto id = requests::uuid_or_null(
      member, refusal(std::string(key) + " must be a uuid string or null"), malformed_id(key));
  if (!id) return std::unexpected(id.error());
  // `std::in_place` sets the outer optional even when `*id` is empty; otherwise null could be
  // mistaken for an absent member.
  return std::optional<std::optional<record::Uuid>>(std::in_place, *id);
}

// Lists the slots that hold filament ready to print, each with its tool and head. A slot that is
// empty or not ready is left out, while a usable slot without a tool number fails the whole list.
std::expected<std::vector<MachineSpoolSlot>, std::string> machine_spool_slots(
    const std::vector<std::string>& objects, const std::optional<json>& config_settings,
    const std::optional<json>& status) {
  namespace fs = printer::filament_systems;
  fs::PrinterObjectsSnapshot snapshot{objects, std::nullopt, std::nullopt};
  // A value that is no object, such as null, is treated as not given, here and for the status.
  if (config_settings && config_settings->is_object()) snapshot.settings = config_settings;
  if (status && status->is_object()) snapshot.status = status;
  auto system = fs::read_status(snapshot);
  if (!system) return std::unexpected(std::string("у машины нет системы подачи, которую мы знаем"));
  const auto state = fs::read_slot_state(snapshot.status.value_or(json::object()), *system);
  std::vector<MachineSpoolSlot> out;
  for (const auto& name : system->slots) {
    auto slot = state.slots.find(name);
    // A slot the state does not mention counts as empty.
    if (slot == state.slots.end() || slot->second.presence != fs::SlotPresence::Present) continue;
    // A system that reports no readiness at all keeps its present slots. Once there is a map, a
    // slot missing from it counts as not ready.
    if (system->readiness_by_slot) {
      auto ready = system->readiness_by_slot->find(name);
      if (ready == system->readiness_by_slot->end() || !ready->second) continue;
    }
    const auto& tools = system->tool_numbers_by_slot;
    // Comes after the two skips, so an empty slot without a tool number does no harm. A loaded one
    // stops here, since leaving it out would pass off an incomplete list as whole.
    if (!tools || !tools->contains(name)) {
      return std::unexpected("машина не сказала, какой инструмент отвечает за " + name);
    }
    // Head 0 stands when the machine gives no head numbers or none for this slot.
    std::uint32_t head = 0;
    if (system->head_numbers_by_slot) {
      if (auto h = system->head_numbers_by_slot->find(name);
          h != system->head_numbers_by_slot->end()) {
        head = h->second;
      }
    }
    out.push_back({name, tools->at(name), head});
  }
  // Ordered by tool, so slots on tools 2, 0, 1 come out as 0, 1, 2. The sort is stable, so slots
  // that share a tool keep the system's slot order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.tool < b.tool; });
  return out;
}

namespace {

// A new handler needs a row here, and its name must start with the namespace below.
constexpr auto kMethods = std::to_array<Method>({
    {{"active_set.get"}, get},
    {{"active_set.set_slot"}, set_slot},
    {{"active_set.set_spool"}, set_spool},
    {{"active_set.set_print_head"}, set_print_head},
    {{"active_set.set_spool_count"}, set_spool_count},
    {{"active_set.set_extruder_count"}, set_extruder_count},
    {{"active_set.sync_spools_from_machine"}, sync_spools_from_machine},
    {{"active_set.clone_spool_color"}, clone_spool_color},
});

// Names under this prefix that have no row, such as "active_set.foo", reach the table's fallback
// and are answered as unknown methods.
constexpr std::array kNamespaces = std::to_array<Namespace>({{"active_set.", ""}});

}  // namespace

const MethodTable& table() {
  // Static, as callers keep a reference; the two arrays it points into also last for the whole
  // program. `profile_table` marks the rows as blocking, so the handlers can wait on the database.
  static constexpr MethodTable kTable = profile_table(kMethods, kNamespaces);
  return kTable;
}

}  // namespace dispatch::profiles::active_set
