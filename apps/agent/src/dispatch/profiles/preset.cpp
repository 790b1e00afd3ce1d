#include "dispatch/profiles/preset.hpp"

#include "base/log.hpp"
#include "dispatch/edit_source.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/preset_params_read.hpp"
#include "dispatch/profiles/setting_target.hpp"
#include "dispatch/reply_text.hpp"
#include "profile/store/preset_health.hpp"
#include "profile/store/store.hpp"
#include "record/record.hpp"

namespace dispatch::profiles::preset {
namespace {

namespace dto = profile::dto;
using nlohmann::json;
using server::DispatchResult;
using server::RpcError;

// A member that is present and not null.
std::optional<json> member(const json& params, const char* name) {
  const auto* v = param(params, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

json preset_json(const requests::Preset& p, std::optional<double> nozzle = std::nullopt,
                 std::optional<dto::PresetHealth> health = std::nullopt) {
  auto d = dto::preset_to_dto(p);
  d.nozzle = nozzle;
  d.health = std::move(health);
  return record::to_value(d);
}

DispatchResult list(core::AgentState& state, const json& params) {
  profile::store::PresetFilter filter;
  // The filters answer with the reader's own text, which lists the accepted values.
  if (auto source = member(params, "source")) {
    auto read = record::from_value<record::PresetSource>(*source);
    if (!read) return std::unexpected(RpcError::internal(read.error().text()));
    filter.source = *read;
  }
  if (auto scope = member(params, "scope")) {
    auto read = record::from_value<record::SettingScope>(*scope);
    if (!read) return std::unexpected(RpcError::internal(read.error().text()));
    filter.kind = setting::kind_of(*read);
  }
  if (auto deleted = member(params, "include_deleted")) {
    if (!deleted->is_boolean())
      return std::unexpected(RpcError::internal("invalid include_deleted"));
    filter.include_deleted = deleted->get<bool>();
  }
  auto& store = *state.presets;
  const auto presets = store.list_presets(filter);
  const auto nozzles = store.preset_nozzles(presets);
  // A preset that was never printed has no health; unreadable counters only leave it out.
  auto healths = profile::preset_health::get_all(store.connection()->lock().get());
  if (!healths) {
    base::log::warn("preset health unreadable, listed without it", {{"e", healths.error().text()}});
  }
  json out = json::array();
  for (std::size_t i = 0; i < presets.size(); ++i) {
    std::optional<dto::PresetHealth> health;
    if (healths) {
      if (auto it = healths->find(presets[i].id.to_string()); it != healths->end()) {
        health = it->second;
      }
    }
    out.push_back(preset_json(presets[i], nozzles[i], std::move(health)));
  }
  return out;
}

DispatchResult activate(core::AgentState& state, const server::CallContext& call,
                        const json& params) {
  auto scope = scope_param(params, "scope");
  if (!scope) return std::unexpected(RpcError::internal("invalid scope"));
  // No id (absent or null) clears the kind's selection.
  std::optional<record::Uuid> id;
  if (member(params, "id")) {
    auto read = id_param(params, "id");
    if (!read) return std::unexpected(read.error());
    id = *read;
  }
  auto done = state.presets->activate_preset(setting::kind_of(*scope), id, edit_source(call));
  if (!done) return std::unexpected(from_profile_error(done.error()));
  send_preset_event(state.events, dto::PresetEvent{dto::PresetActivated{*scope, id, std::nullopt}});
  json result{{"id", id ? json(id->to_string()) : json()},
              {"scope", std::string(record::enum_text(*scope))}};
  check_preset_machine_declaration(state, result);
  return result;
}

DispatchResult update_user(core::AgentState& state, const server::CallContext& call,
                           const json& params, bool unset) {
  auto id = id_param(params, "id");
  if (!id) return std::unexpected(id.error());
  auto key = text_param(params, "key");
  if (!key) return std::unexpected(key.error());
  auto& store = *state.presets;
  std::optional<std::string> event_id;
  if (unset) {
    auto r = store.unset_value(*id, *key, profile::store::WriteCaller::User, {}, edit_source(call));
    if (!r) return std::unexpected(from_profile_error(r.error()));
    event_id = *r;
  } else {
    auto raw = member(params, "value");
    auto value = record::SettingValue::from_value(raw.value_or(json()));
    if (!value) return std::unexpected(RpcError::internal("invalid value: " + value.error()));
    auto r = store.set_value(*id, *key, *value, profile::store::WriteCaller::User, {},
                             edit_source(call));
    if (!r) return std::unexpected(from_profile_error(r.error()));
    event_id = *r;
  }
  const std::string op = unset ? "unset_value" : "set_value";
  if (event_id)
    send_preset_event(state.events, dto::PresetEvent{dto::PresetUpdated{*id, *key, op}});
  return json{{"event_id", event_id ? json(*event_id) : json()},
              {"key", *key},
              {"op", op},
              {"preset_id", id->to_string()}};
}

DispatchResult rename_user(core::AgentState& state, const server::CallContext& call,
                           const json& params) {
  auto id = id_param(params, "id");
  if (!id) return std::unexpected(id.error());
  auto name = text_param(params, "display_name");
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return std::unexpected(RpcError::invalid_params("display_name is empty"));
  auto& store = *state.presets;
  if (auto r = store.rename_preset(*id, *name, edit_source(call)); !r) {
    return std::unexpected(from_profile_error(r.error()));
  }
  send_preset_event(state.events,
                    dto::PresetEvent{dto::PresetUpdated{*id, std::nullopt, "rename"}});
  auto renamed = store.get(*id);
  if (!renamed) return std::unexpected(from_profile_error(renamed.error()));
  return preset_json(*renamed);
}

DispatchResult delete_user(core::AgentState& state, const server::CallContext& call,
                           const json& params) {
  auto id = id_param(params, "id");
  if (!id) return std::unexpected(id.error());
  bool detach = false;
  if (auto d = member(params, "detach_heirs")) {
    if (!d->is_boolean())
      return std::unexpected(RpcError::invalid_params("detach_heirs must be a boolean"));
    detach = d->get<bool>();
  }
  auto detached = state.presets->delete_preset(*id, detach, edit_source(call));
  if (!detached) return std::unexpected(from_profile_error(detached.error()));
  send_preset_event(state.events, dto::PresetEvent{dto::PresetDeleted{*id}});
  json ids = json::array();
  for (const auto& heir : *detached) {
    send_preset_event(state.events,
                      dto::PresetEvent{dto::PresetUpdated{heir, std::nullopt, "detach"}});
    ids.push_back(heir.to_string());
  }
  return json{{"detached", std::move(ids)}};
}

DispatchResult create_derived(core::AgentState& state, const server::CallContext& call,
                              const json& params) {
  auto parent = id_param(params, "parent_id");
  if (!parent) return std::unexpected(parent.error());
  auto kind = kind_param(params, "kind");
  if (!kind) return std::unexpected(RpcError::internal("invalid kind"));
  auto name = text_param(params, "display_name");
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return std::unexpected(RpcError::invalid_params("display_name is empty"));
  // A derived preset always keeps its parent's locks; a caller asking otherwise is told so.
  auto keep = member(params, "preserve_locks");
  if (!keep || !keep->is_boolean() || !keep->get<bool>()) {
    return std::unexpected(RpcError::invalid_params("preserve_locks must be true"));
  }
  auto& store = *state.presets;
  auto made = store.create_preset(*parent, *kind, *name, edit_source(call));
  if (!made) return std::unexpected(from_profile_error(made.error()));
  auto preset = store.get(*made);
  if (!preset) return std::unexpected(from_profile_error(preset.error()));
  send_preset_event(state.events,
                    dto::PresetEvent{dto::PresetCreated{dto::preset_to_dto(*preset)}});
  return preset_json(*preset);
}

}  // namespace

std::expected<record::Uuid, RpcError> id_param(const json& params, std::string_view name) {
  auto it = params.is_object() ? params.find(name) : params.end();
  if (!params.is_object() || it == params.end() || !it->is_string()) {
    return std::unexpected(RpcError::invalid_params("missing " + std::string(name)));
  }
  const auto text = it->get<std::string>();
  auto id = record::Uuid::parse(text);
  if (!id) {
    return std::unexpected(
        RpcError::invalid_params(std::string(name) + " is not a preset id: " + text));
  }
  return *id;
}

std::expected<std::string, RpcError> text_param(const json& params, std::string_view name) {
  auto it = params.is_object() ? params.find(name) : params.end();
  if (!params.is_object() || it == params.end() || !it->is_string()) {
    return std::unexpected(RpcError::invalid_params("missing " + std::string(name)));
  }
  return it->get<std::string>();
}

namespace {

using Handler = DispatchResult (*)(core::AgentState& state, const server::CallContext& call,
                                   const json& params);

constexpr MethodFlags kChanging = kBlockingPool | kProfileChanging;

constexpr auto kMethods = std::to_array<Method<Handler>>({
    {{"preset.list", kBlockingPool},
     [](core::AgentState& s, const server::CallContext&, const json& p) { return list(s, p); }},
    {{"preset.activate", kChanging}, activate},
    {{"preset.update_user", kChanging},
     [](core::AgentState& s, const server::CallContext& c, const json& p) {
       return update_user(s, c, p, false);
     }},
    {{"preset.unset_user", kChanging},
     [](core::AgentState& s, const server::CallContext& c, const json& p) {
       return update_user(s, c, p, true);
     }},
    {{"preset.rename_user", kChanging}, rename_user},
    {{"preset.delete_user", kChanging}, delete_user},
    {{"preset.create_derived", kChanging}, create_derived},
    {{"preset.import_external", kChanging}, import_external},
    {{"preset.export_user", kBlockingPool},
     [](core::AgentState& s, const server::CallContext&, const json& p) {
       return export_user(s, p);
     }},
    {{"preset.import_asset", kBlockingPool}, import_asset},
    {{"preset.clear_asset", kBlockingPool}, clear_asset},
    {{"preset.resolve_assets", kBlockingPool},
     [](core::AgentState& s, const server::CallContext&, const json& p) {
       return resolve_assets(s, p);
     }},
    {{"preset.asset_library", kBlockingPool},
     [](core::AgentState& s, const server::CallContext&, const json&) { return asset_library(s); }},
});

constexpr auto kInfos = method_infos(kMethods);

}  // namespace

std::span<const MethodInfo> methods() { return kInfos; }

DispatchResult dispatch(core::AgentState& state, const server::CallContext& call,
                        const std::string& method, const json& params) {
  if (const auto* row = find_method(kMethods, method)) return row->handler(state, call, params);
  return std::unexpected(RpcError::internal("unknown method: " + method));
}

}  // namespace dispatch::profiles::preset
