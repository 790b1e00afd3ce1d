#include "profile/store/setting_batch.hpp"

#include <map>
#include <span>
#include <utility>

#include "profile/presets/inheritance.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/active_preset.hpp"
#include "profile/store/store_edit.hpp"

namespace profile::store {
namespace {

// One more than the deepest chain the lock walk accepts, so that a too deep chain still fails.
constexpr int kChainCopyLimit = 17;
constexpr std::string_view kUserLockHint = "key is locked and cannot be written by user";

// The most writes stored as one change. A change holds the store's locks, and with them every
// other writer and an apply, while its writes are checked and its events appended (about 0.1 ms
// a write); past a few hundred writes the one file write a change saves no longer counts.
constexpr std::size_t kMaxRun = 256;

struct Accepted {
  requests::BatchWrite write;
  record::Uuid resolved;
};

using TargetKey = std::pair<record::SettingScope, std::optional<std::uint32_t>>;

TargetKey key_of(const requests::BatchWrite& w) { return {w.scope, w.slot_idx}; }

// Where a run of writes goes: the preset found for its scope and head and, once known, the preset
// written (the same, or its fork).
struct RunTarget {
  TargetKey key;
  record::Uuid resolved;
  std::optional<record::Uuid> target;
};

}  // namespace

std::optional<UserLockRefusal> user_lock_refusal(const PresetStore& store,
                                                 const record::Uuid& preset_id,
                                                 const std::string& key, const EditClient* client) {
  // Only the preset's own chain takes part: copying it is far cheaper than the whole map.
  presets::PresetMap chain;
  std::optional<record::Uuid> next = preset_id;
  for (int hops = 0; next && hops <= kChainCopyLimit && !chain.contains(*next); ++hops) {
    auto p = store.get(*next);
    if (!p) break;
    next = p->inherits_id;
    chain.emplace(p->id, std::move(*p));
  }
  auto level = presets::effective_lock_level(chain, preset_id, key);
  if (!level) return UserLockRefusal{level.error(), true};
  if (!lock_allows(*level, effective_caller(WriteCaller::User, client))) {
    return UserLockRefusal{ProfileError::locked(key, *level, kUserLockHint), false};
  }
  return std::nullopt;
}

std::expected<SettingBatch, ProfileError> apply_setting_batch(
    PresetStore& store, std::vector<requests::BatchWrite> writes, const EditClient* client,
    const std::function<void(PresetEvent)>& announce) {
  SettingBatch out;
  std::vector<Accepted> accepted;
  for (auto& w : writes) {
    auto skip = [&](std::string reason) {
      out.skipped.push_back({w.scope, w.key, w.slot_idx, std::move(reason)});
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
      if (auto valid = settings::validate_setting_value(*def, w.value); !valid) {
        skip(valid.error().text());
        continue;
      }
    }
    auto active = active_preset_for_scope(*store.connection(), w.scope, w.slot_idx);
    if (!active) {
      skip(active.error().text());
      continue;
    }
    if (auto refused = user_lock_refusal(store, *active, w.key, client)) {
      skip(refused->error.text());
      continue;
    }
    accepted.push_back(Accepted{std::move(w), *active});
  }

  // A run the store cannot write is written again one write at a time, so that the writes before
  // the one that fails stay stored, as they would have been without the runs. The first write
  // to a scope and head goes through write_to_scope, which forks a shipped preset with it.
  auto write_run =
      [&](RunTarget& t,
          std::span<const ValueWrite> run) -> std::expected<ValuesWritten, ProfileError> {
    if (t.target) return store.set_values(*t.target, run, WriteCaller::User, client);
    auto w = store.write_to_scope(t.key.first, t.key.second, t.resolved, run, {}, client);
    if (!w) return std::unexpected(w.error());
    if (!w->written.event_ids.empty()) t.target = w->target;
    for (auto& e : w->fork_events) announce(std::move(e));
    return std::move(w->written);
  };
  auto store_run = [&](RunTarget& t,
                       std::span<const ValueWrite> run) -> std::optional<ProfileError> {
    auto written = write_run(t, run);
    if (!written && run.size() > 1) {
      for (const auto& one : run) {
        written = write_run(t, std::span(&one, 1));
        if (!written || written->refused) break;
      }
    }
    if (!written) return written.error();
    if (written->refused) return *written->refused;
    return std::nullopt;
  };

  // One target per scope and head for the whole batch: a shipped preset is forked at most once.
  // Each run of writes to one target is one store change (up to kMaxRun writes): one file write
  // and one commit where a write of its own took one of each.
  std::map<TargetKey, record::Uuid> targets;
  for (std::size_t i = 0; i < accepted.size();) {
    const TargetKey key = key_of(accepted[i].write);
    RunTarget t{key, accepted[i].resolved, std::nullopt};
    if (auto cached = targets.find(key); cached != targets.end()) t.target = cached->second;
    auto same_target = [&](const requests::BatchWrite& w) {
      if (!t.target) return key_of(w) == key;
      auto cached = targets.find(key_of(w));
      return cached != targets.end() && cached->second == *t.target;
    };
    std::vector<ValueWrite> run;
    std::size_t end = i;
    for (; end < accepted.size() && run.size() < kMaxRun && same_target(accepted[end].write);
         ++end) {
      run.push_back({accepted[end].write.key, accepted[end].write.value});
    }
    if (auto failed = store_run(t, run)) return std::unexpected(std::move(*failed));
    // A run that stands was written somewhere: write_to_scope names the preset of every write
    // it stores.
    const record::Uuid target = t.target.value_or(t.resolved);
    targets.emplace(key, target);
    for (; i < end; ++i) {
      auto& w = accepted[i].write;
      out.applied.push_back({w.scope, std::move(w.key), w.slot_idx, target});
    }
  }
  return out;
}

}  // namespace profile::store
