/*
 * Answers the calls that carry a suggested setting value from proposal to preset: propose stores
 * it as a suggestion, accept stages it in the store's AI overlay, and commit_overlay writes what
 * is staged for a scope into a preset. Reject ends a suggestion without staging anything. The
 * handlers keep no state of their own; suggestions, overlay and event log are reached through the
 * PresetStore of the call's state. Those that change something send an event only once the store
 * has succeeded, so a refused call notifies nobody.
 */
#include "dispatch/profiles/suggestion.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/ulid.hpp"
#include "base/utf8.hpp"
#include "dispatch/edit_client.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/history/units.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/store.hpp"
#include "profile/suggestions/suggestions.hpp"
#include "profile/suggestions/units.hpp"
#include "record/datetime.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"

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

void send(core::EventSenders& events, profile::suggestions::SuggestionEvent event) {
  events.suggestion.send(core::SuggestionEvent{record::to_value(event)});
}

// A refusal of the family: Internal with a fixed text, whatever the member lacked.
auto refusal(std::string text) {
  // The lambda owns its text, because it is called by the member readers after this function has
  // returned.
  return [text = std::move(text)](const requests::Lack&) { return internal_failure(text); };
}

// Gives back the id in upper case, the form the handlers then look up, send in events and answer
// with. An id sent as "01hx..." therefore comes back as "01HX...".
std::expected<std::string, RpcError> read_id(const requests::SuggestionIdParams& p) {
  auto read = requests::required(p.id, refusal("missing id"));
  if (!read) return std::unexpected(read.error());
  std::string id = std::move(*read);
  // Length is tested before content, so a short id with bad characters is answered with the length
  // error. The size is in bytes: a character of two UTF-8 bytes counts twice.
  if (id.size() != 26) return internal_failure("invalid ulid: invalid length");
  for (char& c : id) {
    // Only ASCII letters are raised; other bytes stay as they are for is_ulid to judge.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!base::is_ulid(id)) return internal_failure("invalid ulid: invalid character");
  return id;
}

DispatchResult get(const Call& call) {
  PresetStore& store = *call.state->presets;
  const json& params = call.params;
  auto id = read_id(read_members<requests::SuggestionIdParams>(params));
  if (!id) return std::unexpected(id.error());
  auto s = profile::suggestions::get(*store.connection(), *id);
  if (!s) return std::unexpected(from_profile_error(s.error()));
  return profile::suggestions::to_json(*s);
}

// Serves both suggestion.list and ai.list_suggestions. Each filter that yields no value keeps the
// default of SuggestionFilter, and the rows come back in the order the query gives them.
DispatchResult list(const Call& call) {
  PresetStore& store = *call.state->presets;
  const json& params = call.params;
  profile::suggestions::SuggestionFilter filter;
  const auto p = read_members<requests::SuggestionListParams>(params);
  if (auto status = p.status.value()) filter.status = *status;
  if (const std::string* target = p.target_preset_id.get()) {
    // Text that is no UUID is passed over, not refused: the list is then not narrowed by preset,
    // while the other filters still hold.
    if (auto id = record::Uuid::parse(*target)) filter.target_preset_id = *id;
  }
  if (auto key = p.target_key.value()) filter.target_key = std::move(*key);
  if (auto terminal = p.include_terminal.value()) filter.include_terminal = *terminal;
  auto rows = profile::suggestions::list(*store.connection(), filter);
  if (!rows) return std::unexpected(from_profile_error(rows.error()));
  json out = json::array();
  for (const auto& s : *rows) out.push_back(profile::suggestions::to_json(s));
  return out;
}

// Validates the value against the target's scope, records the decision, and only then stages
// the value: a suggestion that is no longer pending leaves the overlay as it was.
DispatchResult accept(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const json& params = call.params;
  auto id = read_id(read_members<requests::SuggestionIdParams>(params));
  if (!id) return std::unexpected(id.error());
  auto s = profile::suggestions::get(*store.connection(), *id);
  if (!s) return std::unexpected(from_profile_error(s.error()));
  auto preset = store.get(s->target_preset_id);
  if (!preset) return std::unexpected(from_profile_error(preset.error()));
  // The scope follows from the kind of the suggestion's target preset; the caller does not send
  // one.
  const auto scope = scope_of(preset->kind);
  // This has to come before the transition: a value refused here leaves the suggestion undecided,
  // so it can still be accepted or rejected later.
  if (auto checked = store.check_ai_overlay(scope, s->target_key, s->suggested_value); !checked) {
    return std::unexpected(from_profile_error(checked.error()));
  }
  // The last argument picks the decision: false accepts, true rejects, as in reject below.
  if (auto marked = profile::suggestions::transition(*store.connection(), *id, false); !marked) {
    return std::unexpected(from_profile_error(marked.error()));
  }
  // Staging reports no failure to this handler, which is why the value was checked above. The
  // preset itself is not written until commit_overlay.
  store.stage_ai_overlay(scope, s->target_key, s->suggested_value, *id);
  send(events, {profile::suggestions::SuggestionDecided{*id, record::SuggestionStatus::Accepted}});
  return json{{"id", *id}, {"status", "accepted"}};
}

// Needs neither the target preset nor the value, since nothing is staged; the transition alone
// decides whether the suggestion can still be rejected.
DispatchResult reject(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const json& params = call.params;
  auto id = read_id(read_members<requests::SuggestionIdParams>(params));
  if (!id) return std::unexpected(id.error());
  if (auto marked = profile::suggestions::transition(*store.connection(), *id, true); !marked) {
    return std::unexpected(from_profile_error(marked.error()));
  }
  send(events, {profile::suggestions::SuggestionDecided{*id, record::SuggestionStatus::Rejected}});
  return json{{"id", *id}, {"status", "rejected"}};
}

// Whether new_name is set is what tells the store the mode: a name asks for a derived preset, no
// name for a merge into the active one.
DispatchResult commit_overlay(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const server::CallContext& context = call.context;
  const json& params = call.params;
  const auto p = read_members<requests::CommitOverlayParams>(params);
  auto scope = p.scope.read_or_null();
  if (!scope) return internal_failure("invalid scope: " + scope.error().text());
  std::optional<std::string> new_name;
  // Without a mode the call merges into the active preset, just as "merge_into_active" does. A
  // new_display_name is looked at only for "create_derived", where it is required.
  if (const std::string* mode = p.mode.get()) {
    const auto& m = *mode;
    if (m == "create_derived") {
      auto name = requests::required(p.new_display_name,
                                     refusal("create_derived requires new_display_name"));
      if (!name) return std::unexpected(name.error());
      new_name = std::move(*name);
    } else if (m != "merge_into_active") {
      return internal_failure("unknown commit mode: " + base::excerpt(m));
    }
  }
  auto outcome = store.commit_overlay(*scope, new_name, edit_client(context));
  if (!outcome) return std::unexpected(from_profile_error(outcome.error()));
  // The event and the answer carry the same outcome, skipped keys included, so a listener learns
  // of a partial merge as the caller does.
  send(events, {profile::suggestions::SuggestionsCommitted{
                   *scope, outcome->merged_keys, outcome->skipped_keys, outcome->new_preset_id}});
  json result = json::object();
  result["merged_keys"] = outcome->merged_keys;
  result["skipped_keys"] = outcome->skipped_keys;
  // Null tells the caller that no new preset was made.
  result["new_preset_id"] =
      outcome->new_preset_id ? json(outcome->new_preset_id->to_string()) : json();
  return result;
}

// The most events one ai.read_event_log answer holds: a whole batch of setting writes.
constexpr std::uint64_t kMaxEventLogPage = 10'000;

// Answers up to `limit` events, 100 when the caller names no number. The store is not read until
// the limit has passed its check.
DispatchResult read_event_log(const Call& call) {
  PresetStore& store = *call.state->presets;
  const json& params = call.params;
  std::uint32_t limit = 100;
  // The limit is compared at its full width, before the cast to 32 bits: 4294967297 would
  // otherwise become 1. Past 10000 the call is refused, not cut down, so 10001 returns no events
  // at all.
  if (auto asked = read_members<requests::EventLogParams>(params).limit.value()) {
    // One answer stays a few megabytes however long the log has grown.
    if (*asked > kMaxEventLogPage) {
      return std::unexpected(RpcError::invalid_params(
          fmt::format("limit: at most {} events are read at once", kMaxEventLogPage)));
    }
    limit = static_cast<std::uint32_t>(*asked);
  }
  auto rows = profile::history::recent_events(*store.connection(), limit);
  if (!rows) return std::unexpected(from_profile_error(rows.error()));
  json out = json::array();
  for (const auto& e : *rows) {
    json entry = json::object();
    entry["id"] = e.id;
    entry["ts"] = e.ts;
    entry["op"] = e.op;
    entry["preset_id"] = e.preset_id ? json(e.preset_id->to_string()) : json();
    entry["key"] = e.key ? json(*e.key) : json();
    // The bytes are written as hex text, since JSON has no type for raw bytes.
    entry["row_hmac"] = base::to_hex(e.row_hmac);
    out.push_back(std::move(entry));
  }
  return out;
}

// Gathers the members into a NewSuggestion, then checks the key and value against the settings
// catalog, and stores last. A refusal at any step before that leaves no suggestion behind. The
// order of the steps also settles which error a call with several faults gets.
DispatchResult propose(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const json& params = call.params;
  profile::suggestions::NewSuggestion s;
  const auto p = read_members<requests::ProposeSuggestionParams>(params);
  auto target_id = requests::uuid(
      p.target_preset_id, refusal("missing target_preset_id"),
      [](const std::string&, const std::string& why) {
        return internal_failure("invalid target_preset_id: UUID parsing failed: " + why);
      });
  if (!target_id) return std::unexpected(target_id.error());
  s.target_preset_id = *target_id;
  auto target_key = requests::required(p.target_key, refusal("missing target_key"));
  if (!target_key) return std::unexpected(target_key.error());
  s.target_key = std::move(*target_key);
  // A missing value is read as null and goes through the same conversion as a given one, so
  // from_value decides on both.
  auto value = record::SettingValue::from_value(*p.suggested_value.read_or_null());
  if (!value) return internal_failure("invalid suggested_value: " + value.error());
  s.suggested_value = std::move(*value);
  s.confidence = 0.5;
  if (auto confidence = p.confidence.value()) s.confidence = *confidence;
  if (auto reason = p.reason.value()) s.reason = std::move(*reason);
  // Only evidence past its bound is refused here. Evidence that yields no list for another reason
  // is left out, and the suggestion is still made.
  if (p.evidence.given() && requests::past_its_bound(requests::lack_of(p.evidence))) {
    return std::unexpected(
        RpcError::invalid_params("evidence: " + p.evidence.read.error().message));
  }
  if (const auto* evidence = p.evidence.get())
    s.evidence.assign(evidence->begin(), evidence->end());
  s.created_by = "ai_model:unknown";
  if (auto created_by = p.created_by.value()) s.created_by = std::move(*created_by);
  // A count that only an unsigned 64-bit integer holds would wrap to a negative one: an integer
  // past 64 signed bits is out of range, any other kind no count.
  const bool integer = p.ttl_seconds.read.has_value() || p.ttl_seconds.refused.is_number_integer();
  if (integer) {
    const bool fits = p.ttl_seconds.read.has_value();
    // The 0 is never used as a lifetime: it only avoids reading an empty result, and the test
    // below refuses on !fits first.
    const std::int64_t ttl = fits ? *p.ttl_seconds.read : 0;
    const std::int64_t now = record::DateTime::now().seconds;
    // The bounds are moved by `now` instead of adding ttl to it, as that sum could overflow for a
    // ttl near the 64-bit limit. With now at 1700000000, ttl may run from -63835596800 to
    // 251702300799, so negative values pass.
    if (!fits || ttl > kLastSecond - now || ttl < kFirstSecond - now) {
      return std::unexpected(RpcError::invalid_params("ttl_seconds out of range"));
    }
    s.ttl_seconds = ttl;
  }

  const auto catalog = store.settings_schema();
  const auto* def = catalog.find_any(s.target_key);
  if (!def)
    return std::unexpected(from_profile_error(profile::ProfileError::invalid_key(s.target_key)));
  // Settings of this group are turned away whatever their value, and before the value is
  // validated.
  if (def->group == "macros") {
    return std::unexpected(from_profile_error(
        profile::ProfileError::invalid_key("macros forbidden for AI overlay: " + s.target_key)));
  }
  // This tests the value against the setting's definition alone. Accept checks it again through
  // the overlay, with the scope of the target preset.
  if (auto valid = profile::settings::validate_setting_value(*def, s.suggested_value); !valid) {
    return std::unexpected(from_profile_error(valid.error()));
  }
  auto stored = profile::suggestions::propose(*store.connection(), s);
  if (!stored) return std::unexpected(from_profile_error(stored.error()));
  send(events, {profile::suggestions::SuggestionCreated{*stored}});
  // The id comes from the stored suggestion, as the caller does not supply one.
  return json{{"id", stored->id}};
}

// Deciding on a suggestion is the slicer window's: refused to assistant (MCP) callers before
// anything is read.
template <Handler::Direct decide>
DispatchResult in_window(const Call& call) {
  // The wrapped handler is a template argument, not a captured value, so in_window<accept> is a
  // plain function that fits the constexpr table below.
  if (call.context.client_kind == core::ClientKind::Mcp) {
    return std::unexpected(RpcError::invalid_params(kDecidedInWindow));
  }
  return decide(call);
}

// Returns the same catalog that propose checks keys and values against, so a caller can read it
// before proposing.
DispatchResult read_schema(const Call& call) {
  return profile::settings::catalog::to_value(call.state->presets->settings_schema());
}

// A new handler that decides on suggestions has to be wrapped in in_window here, as the check is
// made nowhere else in these handlers. The ai.* entries are unwrapped: an assistant may list, read
// and propose, but not decide. Of the deciding methods, reject alone lacks kProfileChanging, as it
// only records a status.
constexpr auto kMethods = std::to_array<Method>({
    {{"suggestion.get"}, get},
    {{"suggestion.list"}, list},
    {{"ai.list_suggestions"}, list},
    {{"suggestion.accept", kProfileChanging}, in_window<accept>},
    {{"suggestion.reject"}, in_window<reject>},
    {{"suggestion.commit_overlay", kProfileChanging}, in_window<commit_overlay>},
    {{"ai.read_schema"}, read_schema},
    {{"ai.read_event_log"}, read_event_log},
    {{"ai.propose_suggestion"}, propose},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"suggestion.", ""}, {"ai.", ""}});

}  // namespace

// The table is a compile-time constant with static storage, so the reference stays valid for the
// whole run.
const MethodTable& table() {
  static constexpr MethodTable kTable = profile_table(kMethods, kNamespaces);
  return kTable;
}

}  // namespace dispatch::profiles::suggestion
