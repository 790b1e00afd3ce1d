#include "dispatch/profiles/setting.hpp"

#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "dispatch/edit_client.hpp"
#include "dispatch/method.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/edit_origin.hpp"
#include "dispatch/profiles/setting_target.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/active_preset.hpp"
#include "profile/store/setting_batch.hpp"
#include "profile/store/store.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"
#include "requests/preset_params.hpp"

namespace dispatch::profiles::setting {
namespace {

using profile::ProfileError;
using server::DispatchResult;
using server::RpcError;

// Only an advice origin may come from a caller; the others are the agent's own.
std::expected<std::optional<std::string>, ProfileError> read_origin(
    const requests::Member<std::string>& origin) {
  if (!origin.given()) return std::optional<std::string>{};
  if (const std::string* text = origin.get()) {
    auto parsed = EditOrigin::parse(*text);
    if (parsed && parsed->kind == profile::history::OriginKind::Advice) {
      return std::optional<std::string>(parsed->render());
    }
    return std::unexpected(ProfileError::invalid_origin(*text));
  }
  return std::unexpected(ProfileError::invalid_origin(record::to_compact(origin.refused)));
}

DispatchResult set(const Call& call) {
  core::AgentState& state = *call.state;
  const nlohmann::json& params = call.params;
  const auto p = read_members<requests::SettingSetParams>(params);
  auto scope = requests::required(
      p.scope, [](const requests::Lack&) { return RpcError::internal("invalid scope"); });
  if (!scope) return std::unexpected(scope.error());
  auto read_key = requests::required(
      p.key, [](const requests::Lack&) { return RpcError::internal("missing key"); });
  if (!read_key) return std::unexpected(read_key.error());
  const std::string key = *read_key;
  auto value = record::SettingValue::from_value(*p.value.read_or_null());
  if (!value) return std::unexpected(RpcError::internal("invalid value: " + value.error()));
  const auto slot = p.slot_idx.value();
  auto reason = read_origin(p.origin);
  if (!reason) return std::unexpected(from_profile_error(reason.error()));

  auto& store = *state.presets;
  {
    const auto def = store.setting_def(key);
    if (!def) return std::unexpected(from_profile_error(ProfileError::invalid_key(key)));
    if (def->physical_only) {
      return std::unexpected(from_profile_error(ProfileError::physical_only_key(key)));
    }
  }
  auto active = profile::store::active_preset_for_scope(*store.connection(), *scope, slot);
  if (!active) return std::unexpected(from_profile_error(active.error()));
  if (auto allowed = check_user_lock(state, *active, key, &call.context); !allowed) {
    return std::unexpected(allowed.error());
  }
  profile::store::SetValueOptions options;
  options.reason = std::move(*reason);
  const profile::store::ValueWrite write{key, std::move(*value)};
  auto written =
      store.write_to_scope(*scope, slot, *active, {&write, 1}, options, edit_client(call));
  if (!written) return std::unexpected(from_profile_error(written.error()));
  for (auto& e : written->fork_events) send_preset_event(state.events, std::move(e));
  if (written->written.refused) {
    return std::unexpected(from_profile_error(*written->written.refused));
  }
  const record::Uuid target = written->target;
  send_preset_event(state.events, profile::store::PresetEvent{
                                      profile::store::PresetUpdated{target, key, "set_value"}});
  return nlohmann::json{{"event_id", written->written.event_ids.front()},
                        {"key", key},
                        {"op", "set_value"},
                        {"preset_id", target.to_string()}};
}

DispatchResult apply_batch(const Call& call) {
  core::AgentState& state = *call.state;
  const nlohmann::json& params = call.params;
  // The record's bound, counted before the members are read: reading (copying) a million writes
  // is itself the cost, and the refusal names the batch's own count.
  if (params.is_object()) {
    if (auto it = params.find("writes"); it != params.end() && it->is_array()) {
      if (it->size() > requests::kMaxBatchWrites) {
        return std::unexpected(RpcError::invalid_params(
            fmt::format("writes: a batch holds at most {} writes, this one {}",
                        requests::kMaxBatchWrites, it->size())));
      }
    }
  }
  auto writes = read_members<requests::ApplyBatchParams>(params).writes.read_or_null();
  if (!writes)
    return std::unexpected(RpcError::internal("invalid writes: " + writes.error().text()));

  auto batch = profile::store::apply_setting_batch(
      *state.presets, std::move(*writes), edit_client(call),
      [&](profile::store::PresetEvent e) { send_preset_event(state.events, std::move(e)); });
  if (!batch) return std::unexpected(from_profile_error(batch.error()));
  nlohmann::json applied = nlohmann::json::array();
  for (const auto& a : batch->applied) applied.push_back(record::to_value(a));
  nlohmann::json skipped = nlohmann::json::array();
  for (const auto& s : batch->skipped) skipped.push_back(record::to_value(s));
  for (const auto& a : batch->applied) {
    send_preset_event(state.events, profile::store::PresetEvent{profile::store::PresetUpdated{
                                        a.preset_id, a.key, "apply_batch"}});
  }
  return nlohmann::json{{"applied", std::move(applied)}, {"skipped", std::move(skipped)}};
}

}  // namespace

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"setting.set"}, set},
    {{"setting.apply_batch", kProfileChanging}, apply_batch},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods, .blocking = true};
  return kTable;
}

}  // namespace dispatch::profiles::setting
