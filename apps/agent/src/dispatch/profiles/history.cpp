/*
 * Answers the history methods from the event log in the agent's preset store. Browsing returns one
 * page of rows; the timeline finds the active preset of a scope and turns the changes of one key
 * into spans of time; a revert writes the previous value of an event back and then announces the
 * change. The restore_event_id of a timeline entry is the event_id a revert takes, and both judge
 * an event through the same `classify`, so the flag shown and the refusal given follow one rule.
 * The handlers keep no state of their own between calls.
 */
#include "dispatch/profiles/history.hpp"

#include <algorithm>
#include <set>

#include "dispatch/edit_client.hpp"
#include "dispatch/method.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/edit_origin.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/history/history_entry.hpp"
#include "profile/history/revert_class.hpp"
#include "profile/history/units.hpp"
#include "profile/presets/lineage.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/active_preset.hpp"
#include "profile/store/store.hpp"
#include "record/datetime.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"
#include "requests/preset_params.hpp"

namespace dispatch::profiles::history {
namespace {

namespace journal = ::profile::history::journal;
using nlohmann::json;
using server::DispatchResult;
using server::RpcError;

// An entry shown for less than this long was a passing value while the user tuned the key.
constexpr std::int64_t kDebounceSeconds = 600;

// An absent value becomes JSON null, so an unset key has one form in answers and comparisons.
json opt(const std::optional<json>& v) { return v ? *v : json(); }

// Null equals only null. Two values that both read as settings are compared by the settings' own
// equality, anything else as plain JSON.
bool same_value(const json& a, const json& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  auto x = record::SettingValue::from_value(a);
  auto y = record::SettingValue::from_value(b);
  if (x && y) return profile::settings::eq(*x, *y);
  return a == b;
}

// Accepts a blank between date and time: index 10 follows the ten characters of the date, so
// "2026-01-01 11:10:00Z" is read as "2026-01-01T11:10:00Z". The null bound of an open entry gives
// no time.
std::optional<record::DateTime> read_time(const json& text) {
  if (!text.is_string()) return std::nullopt;
  std::string t = text.get<std::string>();
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  auto parsed = record::DateTime::parse_rfc3339(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Kept when `to` lies more than ten minutes after `from`, or when either is not a time.
bool lasted(const json& entry) {
  // The entry is const, so both keys must exist; the builder below sets them on each entry, null
  // where the bound is open.
  auto from = read_time(entry["from"]);
  auto to = read_time(entry["to"]);
  if (!from || !to) return true;
  const std::int64_t secs = to->seconds - from->seconds;
  // The fractions matter only when the whole seconds differ by exactly 600. From 11:10:00 to
  // 11:20:00.5 that is 600 with more nanos at the end, so the entry is kept; from 11:00:00 to
  // 11:10:00 the nanos are equal and it is dropped.
  if (secs != kDebounceSeconds) return secs > kDebounceSeconds;
  return to->nanos > from->nanos;
}

// An empty result means the event can be reverted, which is why callers negate it for the
// "revertible" flag.
std::optional<profile::history::NotRevertible> classify(
    const journal::JournalEntry& row, const profile::presets::PresetMap& presets,
    const profile::settings::SettingsSchema& catalog) {
  return profile::history::classify_revert(row, presets, catalog);
}

json reason_json(const std::optional<profile::history::NotRevertible>& r) {
  return r ? json(std::string(profile::history::reason_name(*r))) : json();
}

DispatchResult events(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  // A call without params is read as an empty object and gets the default page.
  auto read =
      record::from_value<requests::EventsParams>(params.is_null() ? json::object() : params);
  if (!read) return std::unexpected(RpcError::invalid_params(read.error().text()));
  journal::EventsParams q;
  q.cursor = read->cursor;
  q.limit = read->limit.value_or(journal::kDefaultPageSize);
  if (read->preset_ids) {
    // The list is created before it is filled, so an empty filter stays distinct from an absent
    // one: the first matches no event, the second does not filter.
    q.preset_ids.emplace();
    for (const auto& id : *read->preset_ids) q.preset_ids->push_back(id.to_string());
  }
  q.keys = read->keys;
  q.ops = read->ops;
  q.since = read->since;
  q.until = read->until;
  q.include_activations = read->include_activations;

  auto& store = *state.presets;
  const auto [page, ref_times] = profile::history::list_page(*store.connection(), q);
  // Taken once, so all rows of the page are rendered against the same catalog and presets.
  const auto catalog = store.settings_schema();
  const auto presets = store.presets_snapshot();
  json out = json::array();
  for (const auto& row : page.events) {
    out.push_back(profile::history::history_entry(row, presets, catalog, ref_times));
  }
  return json{{"events", std::move(out)},
              {"next_cursor", page.next_cursor ? json(*page.next_cursor) : json()}};
}

DispatchResult key_timeline(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  auto read = record::from_value<requests::TimelineParams>(params);
  if (!read) return std::unexpected(RpcError::invalid_params(read.error().text()));
  auto& store = *state.presets;
  // The preset active now decides what is shown: the rows are then read by its id, not by the
  // scope.
  auto id =
      profile::store::active_preset_for_scope(*store.connection(), read->scope, read->slot_idx);
  if (!id) return std::unexpected(from_profile_error(id.error()));
  const std::vector<journal::JournalEntry> rows =
      profile::history::key_timeline(*store.connection(), id->to_string(), read->key);
  const auto catalog = store.settings_schema();
  const auto presets = store.presets_snapshot();
  auto it = presets.find(*id);
  // The active id and the snapshot come from separate reads, so the id may be missing from the
  // map.
  if (it == presets.end()) {
    return std::unexpected(from_profile_error(profile::ProfileError::preset_not_found(*id)));
  }
  return build_key_timeline(it->second, read->key, rows, presets, catalog);
}

// Null means the caller expects the preset to hold no value of its own. Other JSON must read as a
// setting value; an object, for example, is refused as invalid params.
std::expected<profile::settings::ExpectedValue, RpcError> read_expectation(const json& value) {
  if (value.is_null()) return profile::settings::ExpectedValue{profile::settings::Inherited{}};
  auto v = record::SettingValue::from_value(value);
  if (!v) return std::unexpected(RpcError::invalid_params(v.error()));
  return profile::settings::ExpectedValue{std::move(*v)};
}

DispatchResult revert_event(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  const auto p = read_members<requests::RevertEventParams>(params);
  // An event_id of the wrong type, such as 5, is reported as missing too.
  auto read_id = requests::required(p.event_id, [](const requests::Lack&) {
    return RpcError::invalid_params("missing event_id");
  });
  if (!read_id) return std::unexpected(read_id.error());
  const std::string event_id = *read_id;
  // Null is a value here (the key was unset); only an absent expectation is missing.
  auto current = requests::required(p.expect_current, [](const requests::Lack&) {
    return RpcError::invalid_params("missing expect_current");
  });
  if (!current) return std::unexpected(current.error());
  // Read before the event is looked up, so a malformed expectation is reported even when the event
  // does not exist.
  auto expected = read_expectation(*current);
  if (!expected) return std::unexpected(expected.error());

  auto& store = *state.presets;
  const std::optional<journal::JournalEntry> row =
      profile::history::get_event(*store.connection(), event_id);
  if (!row) {
    return std::unexpected(from_profile_error(profile::ProfileError::event_not_found(event_id)));
  }
  {
    const auto catalog = store.settings_schema();
    const auto presets = store.presets_snapshot();
    // Must pass before the row's optional preset id and key are dereferenced below; a create
    // event, for example, is turned away here.
    if (auto verdict = classify(*row, presets, catalog)) {
      return std::unexpected(from_profile_error(profile::ProfileError::not_revertible(
          event_id, profile::history::reason_name(*verdict))));
    }
  }
  // Revertible events carry a preset id and a key.
  const auto preset_id = *record::Uuid::parse(*row->preset_id);
  // Refers into `row`, which lives to the end of the function, past the write and the
  // notification.
  const std::string& key = *row->key;
  profile::store::SetValueOptions options;
  // The new event carries the id of the one it undoes, which lets the log show it as a revert with
  // its reference.
  options.reason = EditOrigin{profile::history::OriginKind::Revert, event_id}.render();
  // Handed to the store with the write instead of being compared here; a stale expectation comes
  // back as an error of the write.
  options.expected = std::move(*expected);

  // The state before this event is restored, whatever came later. After unset to 0.16 and 0.16 to
  // 0.12, reverting the first event unsets the key and does not return to 0.16. Null has to go
  // through unset_value, as it is not a setting value.
  json restored = opt(row->prev_value);
  std::optional<std::string> written;
  if (restored.is_null()) {
    auto r = store.unset_value(preset_id, key, profile::store::WriteCaller::User, options,
                               edit_client(call));
    if (!r) return std::unexpected(from_profile_error(r.error()));
    written = *r;
  } else {
    auto value = record::SettingValue::from_value(restored);
    if (!value)
      return std::unexpected(RpcError::internal("stored value unreadable: " + value.error()));
    auto r = store.set_value(preset_id, key, *value, profile::store::WriteCaller::User, options,
                             edit_client(call));
    if (!r) return std::unexpected(from_profile_error(r.error()));
    written = *r;
  }
  // Reached only after a successful write; refusals return earlier and announce nothing.
  send_preset_event(state.events,
                    profile::store::PresetEvent{profile::store::PresetUpdated{
                        preset_id, key, restored.is_null() ? "unset_value" : "set_value"}});
  return json{{"event_id", written ? json(*written) : json()},
              {"preset_id", preset_id.to_string()},
              {"key", key},
              {"value", restored}};
}

}  // namespace

// N events give N + 1 spans: the value before the first event, then the value each event set,
// ending where the next one starts. Short spans are removed, the newest is checked against the
// preset's real value, and the order is reversed last.
json build_key_timeline(const requests::Preset& preset, const std::string& key,
                        const std::vector<journal::JournalEntry>& events,
                        const profile::presets::PresetMap& presets,
                        const profile::settings::SettingsSchema& catalog) {
  json current;
  // Only the preset's own value counts; null means the key is not set in this preset.
  if (auto v = preset.values.find(key); v != preset.values.end()) current = v->second.to_value();

  json inherited;
  std::optional<profile::presets::ResolvedOwnValue> from_parent;
  if (preset.inherits_id) {
    // The search starts at the parent, so the preset's own value cannot hide what it would
    // inherit. An error or an empty result falls through to the catalog default.
    auto r = profile::presets::resolve_value(presets, *preset.inherits_id, key, std::nullopt);
    if (r && *r) from_parent = **r;
  }
  if (from_parent) {
    // `at` throws on an unknown id; this one was resolved from the same map.
    const auto& holder = presets.at(from_parent->preset_id);
    inherited = json{{"value", from_parent->value.to_value()},
                     {"preset_id", from_parent->preset_id.to_string()},
                     {"preset_name", holder.display_name}};
  } else if (const auto* def = catalog.find_any(key)) {
    inherited = json{
        {"value", def->default_value.to_value()}, {"preset_id", nullptr}, {"preset_name", nullptr}};
  }

  std::vector<json> entries;
  if (!events.empty()) {
    // The value before the log begins has no known start, so `from` is null and the duration
    // filter keeps it. Reverting the first event brings it back.
    const auto& first = events.front();
    entries.push_back(
        json{{"value", opt(first.prev_value)},
             {"from", nullptr},
             {"to", first.ts},
             {"is_current", false},
             {"restore_event_id", first.id},
             {"revertible", !classify(first, presets, catalog)},
             {"not_revertible_reason", reason_json(classify(first, presets, catalog))}});
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    const bool last = i + 1 == events.size();
    json entry{{"value", opt(e.new_value)},
               {"from", e.ts},
               {"to", nullptr},
               {"is_current", last},
               {"restore_event_id", nullptr},
               {"revertible", false},
               {"not_revertible_reason", nullptr}};
    if (!last) {
      const auto& next = events[i + 1];
      // The event that ended this value restores it, because its prev_value is this value. With 2
      // to 3 followed by 3 to 4, the entry for 3 points at the second event.
      const auto verdict = classify(next, presets, catalog);
      entry["to"] = next.ts;
      entry["restore_event_id"] = next.id;
      entry["revertible"] = !verdict;
      entry["not_revertible_reason"] = reason_json(verdict);
    }
    entries.push_back(std::move(entry));
  }
  // Done after the entries are linked, so the neighbours of a dropped one keep their times: a gap
  // remains, and no span is stretched over it.
  std::erase_if(entries, [](const json& e) { return !lasted(e); });

  // The last event's entry has no end and is never filtered out, so back() holds the value the log
  // ends with. It differs from `current` when the value changed without an event: the log ends at
  // 2, say, but the preset no longer sets the key.
  const bool settled =
      entries.empty() ? current.is_null() : same_value(entries.back()["value"], current);
  if (!settled) {
    // Clears the flag of the last logged entry, so that only the added one is current.
    for (auto& e : entries) e["is_current"] = false;
    entries.push_back(json{{"value", current},
                           {"from", nullptr},
                           {"to", nullptr},
                           {"is_current", true},
                           {"restore_event_id", nullptr},
                           {"revertible", false},
                           {"not_revertible_reason", nullptr}});
  }
  // Last, because the check above needs the newest entry at the back.
  std::reverse(entries.begin(), entries.end());

  return json{{"preset_id", preset.id.to_string()},
              {"preset_name", preset.display_name},
              {"preset_source", std::string(record::enum_text(preset.source))},
              {"key", key},
              {"current", current},
              {"inherited", inherited},
              {"entries", json(std::move(entries))}};
}

namespace {

// Only the revert is marked as changing profiles; the two reading methods carry no such flag.
constexpr auto kMethods = std::to_array<Method>({
    {{"history.events"}, events},
    {{"history.key_timeline"}, key_timeline},
    {{"history.revert_event", kProfileChanging}, revert_event},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods, .blocking = true};
  return kTable;
}

}  // namespace dispatch::profiles::history
