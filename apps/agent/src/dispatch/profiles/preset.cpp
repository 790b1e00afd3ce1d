/*
 * Turns preset.* calls into operations on the shared preset store. A handler reads its members,
 * refuses bad ones before any change is made, calls the store and maps a store error to an RPC
 * error. Handlers that change a preset send their events only after the store has succeeded, so
 * listeners don't hear of a change that was refused. The method table at the end binds the names
 * to these handlers and to the exchange and asset handlers declared in the header.
 */
#include "dispatch/profiles/preset.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "dispatch/edit_client.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/preset_refusals.hpp"
#include "dispatch/reply_text.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/store/preset_health_reads.hpp"
#include "profile/store/store.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"

namespace dispatch::profiles::preset {
namespace {

using nlohmann::json;
using server::DispatchResult;
using server::RpcError;

// Nozzle and health stay empty for the single-preset answers of rename and derive, which do not
// look them up; the listing passes both.
json preset_json(const requests::Preset& p, std::optional<double> nozzle = std::nullopt,
                 std::optional<profile::store::PresetHealth> health = std::nullopt) {
  auto d = profile::store::preset_to_dto(p);
  d.nozzle = nozzle;
  d.health = std::move(health);
  return record::to_value(d);
}

DispatchResult list(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  profile::store::PresetFilter filter;
  const auto p = read_members<requests::PresetListParams>(params);
  // The filters answer with the reader's own text, which lists the accepted values: a caller's
  // misspelling, not a fault of the agent.
  const auto readers_text = [](const requests::Lack& lack) {
    return RpcError::invalid_params(lack.reader.text());
  };
  // Each filter has three outcomes: a refusal, an absent member that leaves the filter as it was,
  // or a value. Hence the check of the outer result first and of the inner optional after it.
  auto source = requests::optional(p.source, readers_text);
  if (!source) return std::unexpected(source.error());
  filter.source = *source;
  auto scope = requests::optional(p.scope, readers_text);
  if (!scope) return std::unexpected(scope.error());
  // The caller names a setting scope while the store filters by preset kind, so the scope is
  // translated here.
  if (*scope) filter.kind = record::preset_kind(**scope);
  auto include_deleted = requests::optional(p.include_deleted, [](const requests::Lack&) {
    return RpcError::invalid_params("invalid include_deleted");
  });
  if (!include_deleted) return std::unexpected(include_deleted.error());
  if (*include_deleted) filter.include_deleted = **include_deleted;
  auto& store = *state.presets;
  const auto presets = store.list_presets(filter);
  // Nozzles are matched to presets by position: nozzles[i] below belongs to presets[i], so neither
  // list may be reordered or filtered between here and the loop.
  const auto nozzles = store.preset_nozzles(presets);
  // A preset that was never printed has no health; unreadable counters only leave it out.
  auto healths = profile::store::preset_health::get_all(*store.connection());
  if (!healths) {
    base::log::warn("preset health unreadable, listed without it", {{"e", healths.error().text()}});
  }
  json out = json::array();
  for (std::size_t i = 0; i < presets.size(); ++i) {
    std::optional<profile::store::PresetHealth> health;
    if (healths) {
      // Health is keyed by the text form of the id. A preset without an entry keeps an empty
      // health and is still listed.
      if (auto it = healths->find(presets[i].id.to_string()); it != healths->end()) {
        health = it->second;
      }
    }
    out.push_back(preset_json(presets[i], nozzles[i], std::move(health)));
  }
  return out;
}

DispatchResult activate(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  const auto p = read_members<requests::PresetActivateParams>(params);
  // A missing scope and an unknown one get the same internal failure, unlike the id below, whose
  // refusals name the member.
  auto scope = requests::required(
      p.scope, [](const requests::Lack&) { return internal_failure("invalid scope"); });
  if (!scope) return std::unexpected(scope.error());
  // No id (absent or null) clears the kind's selection.
  auto read_id = requests::uuid_or_null(p.id, missing("id"), not_a_preset_id("id"));
  if (!read_id) return std::unexpected(read_id.error());
  const std::optional<record::Uuid> id = *read_id;
  // The selection is changed first; the event and the head count check follow only if the store
  // accepted it.
  auto done = state.presets->activate_preset(record::preset_kind(*scope), id, edit_client(call));
  if (!done) return std::unexpected(from_profile_error(done.error()));
  // Sent before the machine check, so listeners see the activation first and any head count change
  // second.
  send_preset_event(state.events, profile::store::PresetEvent{
                                      profile::store::PresetActivated{*scope, id, std::nullopt}});
  // Its outcome is not part of the reply: the activation is reported as done even when the
  // declared head count could not be applied.
  check_preset_machine_declaration(state, *scope, id);
  return json{{"id", id ? json(id->to_string()) : json()},
              {"scope", std::string(record::enum_text(*scope))}};
}

// One body serves preset.update_user (false) and preset.unset_user (true). The branch is a plain
// if, so both sides must compile in both instantiations.
template <bool unset>
DispatchResult update_user(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  const auto p = read_members<requests::PresetValueParams>(params);
  auto id = requests::uuid(p.id, missing("id"), not_a_preset_id("id"));
  if (!id) return std::unexpected(id.error());
  auto key = requests::required(p.key, missing("key"));
  if (!key) return std::unexpected(key.error());
  auto& store = *state.presets;
  std::optional<std::string> event_id;
  if (unset) {
    auto r = store.unset_value(*id, *key, profile::store::WriteCaller::User, {}, edit_client(call));
    if (!r) return std::unexpected(from_profile_error(r.error()));
    event_id = *r;
  } else {
    // The value is read only on this path, so an unset call that carries one has it ignored.
    // Conversion comes before the store call, and a value that cannot be converted changes
    // nothing.
    auto value = record::SettingValue::from_value(*p.value.read_or_null());
    if (!value) return std::unexpected(RpcError::internal("invalid value: " + value.error()));
    auto r = store.set_value(*id, *key, *value, profile::store::WriteCaller::User, {},
                             edit_client(call));
    if (!r) return std::unexpected(from_profile_error(r.error()));
    event_id = *r;
  }
  const std::string op = unset ? "unset_value" : "set_value";
  // The store can succeed without giving an event id. The call then still answers normally, with a
  // null event_id, but nothing is announced.
  if (event_id)
    send_preset_event(state.events,
                      profile::store::PresetEvent{profile::store::PresetUpdated{*id, *key, op}});
  return json{{"event_id", event_id ? json(*event_id) : json()},
              {"key", *key},
              {"op", op},
              {"preset_id", id->to_string()}};
}

DispatchResult rename_user(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  const auto p = read_members<requests::PresetRenameParams>(params);
  auto id = requests::uuid(p.id, missing("id"), not_a_preset_id("id"));
  if (!id) return std::unexpected(id.error());
  auto name = requests::required(p.display_name, missing("display_name"));
  if (!name) return std::unexpected(name.error());
  // Checked apart from the missing case, because an empty string is a present member and passes
  // the read above.
  if (name->empty()) return std::unexpected(RpcError::invalid_params("display_name is empty"));
  auto& store = *state.presets;
  if (auto r = store.rename_preset(*id, *name, edit_client(call)); !r) {
    return std::unexpected(from_profile_error(r.error()));
  }
  // Carries no setting key, since a rename touches the preset as a whole; the op text tells
  // listeners which change it was.
  send_preset_event(state.events, profile::store::PresetEvent{
                                      profile::store::PresetUpdated{*id, std::nullopt, "rename"}});
  // The reply is built from the stored preset, not from the request, so the caller sees what the
  // store now holds.
  auto renamed = store.get(*id);
  if (!renamed) return std::unexpected(from_profile_error(renamed.error()));
  return preset_json(*renamed);
}

DispatchResult delete_user(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  const auto p = read_members<requests::PresetDeleteParams>(params);
  auto id = requests::uuid(p.id, missing("id"), not_a_preset_id("id"));
  if (!id) return std::unexpected(id.error());
  // An absent detach_heirs is accepted and counts as false further down; a value that is not a
  // boolean is refused.
  auto detach = requests::optional(p.detach_heirs, [](const requests::Lack&) {
    return RpcError::invalid_params("detach_heirs must be a boolean");
  });
  if (!detach) return std::unexpected(detach.error());
  // On success the store hands back the ids of the heirs it detached, which drive the events and
  // the reply below.
  auto detached = state.presets->delete_preset(*id, detach->value_or(false), edit_client(call));
  if (!detached) return std::unexpected(from_profile_error(detached.error()));
  send_preset_event(state.events, profile::store::PresetEvent{profile::store::PresetDeleted{*id}});
  json ids = json::array();
  // The deletion is announced before its effects on the heirs. Deleting a preset with two detached
  // heirs sends three events: one PresetDeleted, then one PresetUpdated for each heir.
  for (const auto& heir : *detached) {
    send_preset_event(state.events, profile::store::PresetEvent{profile::store::PresetUpdated{
                                        heir, std::nullopt, "detach"}});
    ids.push_back(heir.to_string());
  }
  return json{{"detached", std::move(ids)}};
}

DispatchResult create_derived(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  const auto p = read_members<requests::PresetDeriveParams>(params);
  auto parent = requests::uuid(p.parent_id, missing("parent_id"), not_a_preset_id("parent_id"));
  if (!parent) return std::unexpected(parent.error());
  auto kind = requests::required(
      p.kind, [](const requests::Lack&) { return internal_failure("invalid kind"); });
  if (!kind) return std::unexpected(kind.error());
  auto name = requests::required(p.display_name, missing("display_name"));
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return std::unexpected(RpcError::invalid_params("display_name is empty"));
  // A derived preset always keeps its parent's locks; a caller asking otherwise is told so.
  if (!p.preserve_locks.get() || !*p.preserve_locks.get()) {
    // A member that yields no value is refused like an explicit false, so the caller has to state
    // true.
    return std::unexpected(RpcError::invalid_params("preserve_locks must be true"));
  }
  auto& store = *state.presets;
  auto made = store.create_preset(*parent, *kind, *name, edit_client(call));
  if (!made) return std::unexpected(from_profile_error(made.error()));
  // The creation event carries the whole preset rather than just its id, so the preset is read
  // back before anything is sent. The same copy makes the reply.
  auto preset = store.get(*made);
  if (!preset) return std::unexpected(from_profile_error(preset.error()));
  send_preset_event(state.events, profile::store::PresetEvent{profile::store::PresetCreated{
                                      profile::store::preset_to_dto(*preset)}});
  return preset_json(*preset);
}

// The asset methods do not carry kProfileChanging although import and clear do write. A machine
// preset test relies on this by clearing a picture while the bundle apply lock is held.
constexpr auto kMethods = std::to_array<Method>({
    {{"preset.list"}, list},
    {{"preset.activate", kProfileChanging}, activate},
    {{"preset.update_user", kProfileChanging}, update_user<false>},
    {{"preset.unset_user", kProfileChanging}, update_user<true>},
    {{"preset.rename_user", kProfileChanging}, rename_user},
    {{"preset.delete_user", kProfileChanging}, delete_user},
    {{"preset.create_derived", kProfileChanging}, create_derived},
    {{"preset.import_external", kProfileChanging}, import_external},
    {{"preset.export_user"}, export_user},
    {{"preset.import_asset"}, import_asset},
    {{"preset.clear_asset"}, clear_asset},
    {{"preset.resolve_assets"}, resolve_assets},
    {{"preset.asset_library"}, asset_library},
});

// The "profile." names the profile readers do not serve are this family's to refuse.
constexpr std::array kNamespaces = std::to_array<Namespace>({{"profile.", ""}, {"preset.", ""}});

}  // namespace

const MethodTable& table() {
  // Built at compile time with static storage, so the returned reference stays valid for the whole
  // run.
  static constexpr MethodTable kTable = profile_table(kMethods, kNamespaces);
  return kTable;
}

}  // namespace dispatch::profiles::preset
