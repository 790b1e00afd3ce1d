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

nlohmann::json slot_json(const std::optional<std::uint32_t>& slot) {
  return slot ? nlohmann::json(*slot) : nlohmann::json();
}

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
  auto target = ensure_writable_target(state, *scope, slot, *active, &call.context);
  if (!target) return std::unexpected(from_profile_error(target.error()));
  profile::store::SetValueOptions options;
  options.reason = std::move(*reason);
  auto event_id = store.set_value(*target, key, *value, profile::store::WriteCaller::User, options,
                                  edit_client(call));
  if (!event_id) return std::unexpected(from_profile_error(event_id.error()));
  send_preset_event(state.events, profile::store::PresetEvent{
                                      profile::store::PresetUpdated{*target, key, "set_value"}});
  return nlohmann::json{{"event_id", *event_id},
                        {"key", key},
                        {"op", "set_value"},
                        {"preset_id", target->to_string()}};
}

// The most writes stored as one change. A change holds the store's locks, and with them every
// other writer and an apply, while its writes are checked and its events appended (about 0.1 ms
// a write); past a few hundred writes the one file write a change saves no longer counts.
constexpr std::size_t kMaxRun = 256;

// The most writes one batch may hold. Every setting of every active preset fits many times over;
// past it a batch inside the message limit could hold a million writes, answered after minutes
// with a reply larger than any message a client may send.
constexpr std::size_t kMaxBatchWrites = 10'000;

struct Accepted {
  requests::BatchWrite write;
  record::Uuid resolved;
};

DispatchResult apply_batch(const Call& call) {
  core::AgentState& state = *call.state;
  const nlohmann::json& params = call.params;
  // Counted before the writes are read: reading a million of them is itself the cost.
  if (params.is_object()) {
    if (auto it = params.find("writes"); it != params.end() && it->is_array()) {
      if (it->size() > kMaxBatchWrites) {
        return std::unexpected(RpcError::invalid_params(fmt::format(
            "writes: a batch holds at most {} writes, this one {}", kMaxBatchWrites, it->size())));
      }
    }
  }
  auto writes = read_members<requests::ApplyBatchParams>(params).writes.read_or_null();
  if (!writes)
    return std::unexpected(RpcError::internal("invalid writes: " + writes.error().text()));

  auto& store = *state.presets;
  nlohmann::json skipped = nlohmann::json::array();
  std::vector<Accepted> accepted;
  for (auto& w : *writes) {
    auto skip = [&](std::string reason) {
      skipped.push_back({{"scope", record::enum_text(w.scope)},
                         {"key", w.key},
                         {"slot_idx", slot_json(w.slot_idx)},
                         {"reason", std::move(reason)}});
    };
    {
      const auto def = store.setting_def(w.key);
      if (!def) {
        skip("invalid key");
        continue;
      }
      if (def->physical_only) {
        skip("physical-only key");
        continue;
      }
      if (def->scope != w.scope) {
        skip("wrong scope: expected " + std::string(record::enum_text(def->scope)));
        continue;
      }
      if (auto valid = profile::settings::validate_setting_value(*def, w.value); !valid) {
        skip(valid.error().text());
        continue;
      }
    }
    auto active = profile::store::active_preset_for_scope(*store.connection(), w.scope, w.slot_idx);
    if (!active) {
      skip(active.error().text());
      continue;
    }
    if (auto allowed = check_user_lock(state, *active, w.key, &call.context); !allowed) {
      skip(allowed.error().detail());
      continue;
    }
    accepted.push_back(Accepted{std::move(w), *active});
  }

  // One target per scope and head for the whole batch: a shipped preset is forked at most once.
  std::map<std::pair<record::SettingScope, std::optional<std::uint32_t>>, record::Uuid> targets;
  std::vector<profile::store::PresetEvent> updates;
  nlohmann::json applied = nlohmann::json::array();
  // Each run of writes to one target is one store change (up to kMaxRun writes): one file write
  // and one commit where a write of its own took one of each. A run the store cannot write is
  // written again one write at a time, so that the writes before the one that fails stay stored,
  // as they would have been without the runs.
  std::optional<record::Uuid> run_target;
  std::vector<profile::store::ValueWrite> run;
  auto store_writes = [&](std::span<const profile::store::ValueWrite> writes)
      -> std::expected<profile::store::ValuesWritten, profile::ProfileError> {
    return store.set_values(*run_target, writes, profile::store::WriteCaller::User,
                            edit_client(call));
  };
  auto store_run = [&]() -> std::optional<RpcError> {
    if (run.empty()) return std::nullopt;
    auto written = store_writes(run);
    if (!written && run.size() > 1) {
      for (const auto& one : run) {
        written = store_writes(std::span(&one, 1));
        if (!written || written->refused) break;
      }
    }
    run.clear();
    if (!written) return from_profile_error(written.error());
    if (written->refused) return from_profile_error(*written->refused);
    return std::nullopt;
  };
  for (auto& a : accepted) {
    const auto target_key = std::make_pair(a.write.scope, a.write.slot_idx);
    auto found = targets.find(target_key);
    if (found == targets.end()) {
      // A fork is a change of its own: the writes before it reach the log first, as they came.
      if (auto failed = store_run()) return std::unexpected(std::move(*failed));
      auto target =
          ensure_writable_target(state, a.write.scope, a.write.slot_idx, a.resolved, &call.context);
      if (!target) return std::unexpected(from_profile_error(target.error()));
      found = targets.emplace(target_key, *target).first;
    }
    const record::Uuid target = found->second;
    if (run_target != target || run.size() == kMaxRun) {
      if (auto failed = store_run()) return std::unexpected(std::move(*failed));
      run_target = target;
    }
    updates.push_back(profile::store::PresetEvent{
        profile::store::PresetUpdated{target, a.write.key, "apply_batch"}});
    applied.push_back({{"scope", record::enum_text(a.write.scope)},
                       {"key", a.write.key},
                       {"slot_idx", slot_json(a.write.slot_idx)},
                       {"preset_id", target.to_string()}});
    run.push_back({std::move(a.write.key), std::move(a.write.value)});
  }
  if (auto failed = store_run()) return std::unexpected(std::move(*failed));
  for (auto& e : updates) send_preset_event(state.events, std::move(e));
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
