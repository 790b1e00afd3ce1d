#include "dispatch/profiles/suggestion.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "dispatch/edit_source.hpp"
#include "dispatch/profile_rpc.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/store.hpp"
#include "profile/suggestions/suggestions.hpp"
#include "record/datetime.hpp"
#include "record/json.hpp"

namespace dispatch::profiles::suggestion {
namespace {

using nlohmann::json;
using profile::store::PresetStore;
using server::DispatchResult;
using server::RpcError;

constexpr const char* kDecidedInWindow = "suggestions are decided in the slicer window";
// The instants the stored times can show: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kLastSecond = 253402300799;

void send(core::EventSenders& events, profile::dto::SuggestionEvent event) {
  events.suggestion.send(core::SuggestionEvent{record::to_value(event)});
}

std::expected<std::string, RpcError> read_id(const json& params) {
  const json* v = param(params, "id");
  if (!v || !v->is_string()) return internal_failure("missing id");
  std::string id = v->get<std::string>();
  if (id.size() != 26) return internal_failure("invalid ulid: invalid length");
  constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kCrockford.find(c) == std::string_view::npos) {
      return internal_failure("invalid ulid: invalid character");
    }
  }
  if (id.front() > '7') return internal_failure("invalid ulid: invalid character");
  return id;
}

DispatchResult get(PresetStore& store, const json& params) {
  auto id = read_id(params);
  if (!id) return std::unexpected(id.error());
  auto s = profile::suggestions::get(store.connection()->lock().get(), *id);
  if (!s) return std::unexpected(from_profile_error(s.error()));
  return profile::suggestions::to_json(*s);
}

DispatchResult list(PresetStore& store, const json& params) {
  profile::suggestions::SuggestionFilter filter;
  if (const json* v = param(params, "status")) {
    if (auto status = record::from_value<record::SuggestionStatus>(*v)) filter.status = *status;
  }
  if (const json* v = param(params, "target_preset_id"); v && v->is_string()) {
    if (auto id = record::Uuid::parse(v->get<std::string>())) filter.target_preset_id = *id;
  }
  if (const json* v = param(params, "target_key"); v && v->is_string()) {
    filter.target_key = v->get<std::string>();
  }
  if (const json* v = param(params, "include_terminal"); v && v->is_boolean()) {
    filter.include_terminal = v->get<bool>();
  }
  auto rows = profile::suggestions::list(store.connection()->lock().get(), filter);
  if (!rows) return std::unexpected(from_profile_error(rows.error()));
  json out = json::array();
  for (const auto& s : *rows) out.push_back(profile::suggestions::to_json(s));
  return out;
}

// Validates the value against the target's scope, records the decision, and only then stages
// the value: a suggestion that is no longer pending leaves the overlay as it was.
DispatchResult accept(PresetStore& store, core::EventSenders& events, const json& params) {
  auto id = read_id(params);
  if (!id) return std::unexpected(id.error());
  auto s = profile::suggestions::get(store.connection()->lock().get(), *id);
  if (!s) return std::unexpected(from_profile_error(s.error()));
  auto preset = store.get(s->target_preset_id);
  if (!preset) return std::unexpected(from_profile_error(preset.error()));
  const auto scope = scope_of(preset->kind);
  if (auto checked = store.check_ai_overlay(scope, s->target_key, s->suggested_value); !checked) {
    return std::unexpected(from_profile_error(checked.error()));
  }
  if (auto marked = profile::suggestions::transition(store.connection()->lock().get(), *id, false);
      !marked) {
    return std::unexpected(from_profile_error(marked.error()));
  }
  store.stage_ai_overlay(scope, s->target_key, s->suggested_value, *id);
  send(events, {profile::dto::SuggestionDecided{*id, record::SuggestionStatus::Accepted}});
  return json{{"id", *id}, {"status", "accepted"}};
}

DispatchResult reject(PresetStore& store, core::EventSenders& events, const json& params) {
  auto id = read_id(params);
  if (!id) return std::unexpected(id.error());
  if (auto marked = profile::suggestions::transition(store.connection()->lock().get(), *id, true);
      !marked) {
    return std::unexpected(from_profile_error(marked.error()));
  }
  send(events, {profile::dto::SuggestionDecided{*id, record::SuggestionStatus::Rejected}});
  return json{{"id", *id}, {"status", "rejected"}};
}

DispatchResult commit_overlay(PresetStore& store, core::EventSenders& events,
                              const server::CallContext& context, const json& params) {
  const json* raw_scope = param(params, "scope");
  auto scope = record::from_value<record::SettingScope>(raw_scope ? *raw_scope : json());
  if (!scope) return internal_failure("invalid scope: " + scope.error().text());
  std::optional<std::string> new_name;
  if (const json* mode = param(params, "mode"); mode && mode->is_string()) {
    const auto& m = mode->get_ref<const std::string&>();
    if (m == "create_derived") {
      const json* name = param(params, "new_display_name");
      if (!name || !name->is_string()) {
        return internal_failure("create_derived requires new_display_name");
      }
      new_name = name->get<std::string>();
    } else if (m != "merge_into_active") {
      return internal_failure("unknown commit mode: " + m);
    }
  }
  auto outcome = store.commit_overlay(*scope, new_name, edit_source(context));
  if (!outcome) return std::unexpected(from_profile_error(outcome.error()));
  send(events, {profile::dto::SuggestionsCommitted{*scope, outcome->merged_keys,
                                                   outcome->skipped_keys, outcome->new_preset_id}});
  json result = json::object();
  result["merged_keys"] = outcome->merged_keys;
  result["skipped_keys"] = outcome->skipped_keys;
  result["new_preset_id"] =
      outcome->new_preset_id ? json(outcome->new_preset_id->to_string()) : json();
  return result;
}

DispatchResult read_event_log(PresetStore& store, const json& params) {
  std::uint32_t limit = 100;
  if (const json* v = param(params, "limit"); v && v->is_number_unsigned()) {
    limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        v->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
  } else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    limit = static_cast<std::uint32_t>(
        std::min<std::int64_t>(v->get<std::int64_t>(), std::numeric_limits<std::uint32_t>::max()));
  }
  auto rows = profile::event_log::recent(store.connection()->lock().get(), limit);
  if (!rows) return std::unexpected(from_profile_error(rows.error()));
  json out = json::array();
  for (const auto& e : *rows) {
    std::string hmac;
    hmac.reserve(64);
    for (auto b : e.row_hmac) hmac += fmt::format("{:02x}", b);
    json entry = json::object();
    entry["id"] = e.id;
    entry["ts"] = e.ts;
    entry["op"] = e.op;
    entry["preset_id"] = e.preset_id ? json(e.preset_id->to_string()) : json();
    entry["key"] = e.key ? json(*e.key) : json();
    entry["row_hmac"] = std::move(hmac);
    out.push_back(std::move(entry));
  }
  return out;
}

DispatchResult propose(PresetStore& store, core::EventSenders& events, const json& params) {
  profile::suggestions::NewSuggestion s;
  const json* target = param(params, "target_preset_id");
  if (!target || !target->is_string()) return internal_failure("missing target_preset_id");
  auto target_id = record::Uuid::parse(target->get<std::string>());
  if (!target_id) {
    return internal_failure("invalid target_preset_id: UUID parsing failed: " + target_id.error());
  }
  s.target_preset_id = *target_id;
  const json* key = param(params, "target_key");
  if (!key || !key->is_string()) return internal_failure("missing target_key");
  s.target_key = key->get<std::string>();
  const json* raw_value = param(params, "suggested_value");
  auto value = record::SettingValue::from_value(raw_value ? *raw_value : json());
  if (!value) return internal_failure("invalid suggested_value: " + value.error());
  s.suggested_value = std::move(*value);
  s.confidence = 0.5;
  if (const json* v = param(params, "confidence"); v && v->is_number()) {
    s.confidence = v->get<double>();
  }
  if (const json* v = param(params, "reason"); v && v->is_string())
    s.reason = v->get<std::string>();
  if (const json* v = param(params, "evidence"); v && v->is_array()) {
    s.evidence.assign(v->begin(), v->end());
  }
  s.created_by = "ai_model:unknown";
  if (const json* v = param(params, "created_by"); v && v->is_string()) {
    s.created_by = v->get<std::string>();
  }
  if (const json* v = param(params, "ttl_seconds"); v && v->is_number_integer()) {
    // A count that only an unsigned 64-bit integer holds would wrap to a negative one.
    const bool fits = !v->is_number_unsigned() ||
                      v->get<std::uint64_t>() <=
                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::int64_t ttl = fits ? v->get<std::int64_t>() : 0;
    const std::int64_t now = record::DateTime::now().seconds;
    if (!fits || ttl > kLastSecond - now || ttl < kFirstSecond - now) {
      return std::unexpected(RpcError::invalid_params("ttl_seconds out of range"));
    }
    s.ttl_seconds = ttl;
  }

  const auto catalog = store.settings_schema();
  const auto* def = catalog.find_any(s.target_key);
  if (!def)
    return std::unexpected(from_profile_error(profile::ProfileError::invalid_key(s.target_key)));
  if (def->group == "macros") {
    return std::unexpected(from_profile_error(
        profile::ProfileError::invalid_key("macros forbidden for AI overlay: " + s.target_key)));
  }
  if (auto valid = profile::validate_setting_value(*def, s.suggested_value); !valid) {
    return std::unexpected(from_profile_error(valid.error()));
  }
  auto id = profile::suggestions::insert(store.connection()->lock().get(), s);
  if (!id) return std::unexpected(from_profile_error(id.error()));
  auto stored = profile::suggestions::get(store.connection()->lock().get(), *id);
  if (!stored) return std::unexpected(from_profile_error(stored.error()));
  send(events, {profile::dto::SuggestionCreated{*stored}});
  return json{{"id", *id}};
}

using Handler = DispatchResult (*)(PresetStore& store, core::EventSenders& events,
                                   const server::CallContext& context, const json& params);

// Deciding on a suggestion is the slicer window's: refused to assistant (MCP) callers before
// anything is read.
template <Handler decide>
DispatchResult in_window(PresetStore& store, core::EventSenders& events,
                         const server::CallContext& context, const json& params) {
  if (context.client_kind == server::ClientKind::Mcp) {
    return std::unexpected(RpcError::invalid_params(kDecidedInWindow));
  }
  return decide(store, events, context, params);
}

DispatchResult accept_call(PresetStore& store, core::EventSenders& events,
                           const server::CallContext&, const json& params) {
  return accept(store, events, params);
}

DispatchResult reject_call(PresetStore& store, core::EventSenders& events,
                           const server::CallContext&, const json& params) {
  return reject(store, events, params);
}

constexpr auto kMethods = std::to_array<Method<Handler>>({
    {{"suggestion.get", kBlockingPool},
     [](PresetStore& store, core::EventSenders&, const server::CallContext&, const json& p) {
       return get(store, p);
     }},
    {{"suggestion.list", kBlockingPool},
     [](PresetStore& store, core::EventSenders&, const server::CallContext&, const json& p) {
       return list(store, p);
     }},
    {{"ai.list_suggestions", kBlockingPool},
     [](PresetStore& store, core::EventSenders&, const server::CallContext&, const json& p) {
       return list(store, p);
     }},
    {{"suggestion.accept", kBlockingPool | kProfileChanging}, in_window<accept_call>},
    {{"suggestion.reject", kBlockingPool}, in_window<reject_call>},
    {{"suggestion.commit_overlay", kBlockingPool | kProfileChanging}, in_window<commit_overlay>},
    {{"ai.read_schema", kBlockingPool},
     [](PresetStore& store, core::EventSenders&, const server::CallContext&, const json&) {
       return DispatchResult(profile::settings_catalog::to_value(store.settings_schema()));
     }},
    {{"ai.read_event_log", kBlockingPool},
     [](PresetStore& store, core::EventSenders&, const server::CallContext&, const json& p) {
       return read_event_log(store, p);
     }},
    {{"ai.propose_suggestion", kBlockingPool},
     [](PresetStore& store, core::EventSenders& events, const server::CallContext&, const json& p) {
       return propose(store, events, p);
     }},
});

constexpr auto kInfos = method_infos(kMethods);

}  // namespace

std::span<const MethodInfo> methods() { return kInfos; }

DispatchResult dispatch(PresetStore& store, core::EventSenders& events,
                        const server::CallContext& context, const std::string& method,
                        const json& params) {
  if (const auto* row = find_method(kMethods, method)) {
    return row->handler(store, events, context, params);
  }
  return unknown_method(method);
}

}  // namespace dispatch::profiles::suggestion
