/*
 * Serves the calls that list, read, link and change filament catalog entries. Each handler reads
 * its members from the call, refuses bad ones before it touches the store, and answers with JSON.
 * The catalog functions work on the preset store's own connection, while a link goes through the
 * store itself and is followed by a preset event. The method table reaches the handlers through a
 * wrapper that turns exceptions into internal errors, so the handlers need no try blocks of their
 * own.
 */
#include "dispatch/profiles/filament_catalog.hpp"

#include "dispatch/edit_client.hpp"
#include "dispatch/method.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/filament/catalog_physics.hpp"
#include "profile/filament/catalog_reads.hpp"
#include "profile/filament/filament_catalog_user.hpp"
#include "profile/filament/material_physics.hpp"
#include "profile/store/store.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"

namespace dispatch::profiles::filament_catalog {
namespace {

using nlohmann::json;
using profile::filament::FilamentCatalogEntry;
using profile::store::PresetStore;
using server::DispatchResult;
using server::RpcError;
namespace catalog = profile::filament;

// A text member: invalid params "missing <name>" when absent, "<name> must be a string" when
// null or of another kind.
auto text_refusal(std::string_view name) {
  // The lambda keeps a view of the name, not a copy, so the characters must outlive it; the
  // callers here pass literals.
  return [name](const requests::Lack& lack) {
    return RpcError::invalid_params(lack.kind == requests::Lack::absent
                                        ? "missing " + std::string(name)
                                        : std::string(name) + " must be a string");
  };
}

// A preset id, as a text member that names a UUID.
std::expected<record::Uuid, RpcError> preset_id(const requests::Member<std::string>& member) {
  // Two refusals are possible: the first function answers a member that is absent or no string,
  // the second a string that is no UUID, with the parser's reason added to the text.
  return requests::uuid(member, text_refusal("preset_id"),
                        [](const std::string&, const std::string& why) {
                          return RpcError::invalid_params("preset_id: UUID parsing failed: " + why);
                        });
}

std::unexpected<RpcError> unknown_entry(const std::string& key) {
  return std::unexpected(RpcError::not_found("filament catalog entry " + key));
}

// A missing entry becomes a not-found refusal naming the key that was asked for. The entry is
// moved out of the local result, so the caller owns it.
std::expected<FilamentCatalogEntry, RpcError> entry_of(PresetStore& store, const std::string& key) {
  auto entry = catalog::get(*store.connection(), key);
  if (!entry) return unknown_entry(key);
  return std::move(*entry);
}

DispatchResult list(const Call& call) {
  // The store pointer is dereferenced without a check, here and in the other handlers: the server
  // state must hold a preset store before these methods are served.
  PresetStore& store = *call.state->presets;
  const json& params = call.params;
  const auto p = read_members<requests::FilamentCatalogListParams>(params);
  // Deleted entries are listed only on request: with no value given, the flag is false.
  const bool include_deleted = p.include_deleted.value().value_or(false);
  json out = json::array();
  for (const auto& e : catalog::list(*store.connection(), include_deleted))
    out.push_back(catalog::to_json(e));
  return out;
}

DispatchResult get(const Call& call) {
  PresetStore& store = *call.state->presets;
  const json& params = call.params;
  const auto p = read_members<requests::FilamentCatalogGetParams>(params);
  auto key = requests::required(p.key, text_refusal("key"));
  if (!key) return std::unexpected(key.error());
  auto entry = entry_of(store, *key);
  if (!entry) return std::unexpected(entry.error());
  return catalog::to_json(*entry);
}

// One body for both directions. Linking looks the key up first, so an unknown key is refused
// before the preset is written; unlinking reads no key and hands the store an empty one, which
// clears the link.
template <bool unlink>
DispatchResult link(const Call& call) {
  PresetStore& store = *call.state->presets;
  core::EventSenders& events = call.state->events;
  const server::CallContext& context = call.context;
  const json& params = call.params;
  const auto p = read_members<requests::FilamentCatalogLinkParams>(params);
  // The preset id is checked before the key, so a call with both wrong is answered for the id.
  auto id = preset_id(p.preset_id);
  if (!id) return std::unexpected(id.error());
  std::optional<std::string> key;
  json entry;
  if (!unlink) {
    auto k = requests::required(p.key, text_refusal("key"));
    if (!k) return std::unexpected(k.error());
    auto found = entry_of(store, *k);
    if (!found) return std::unexpected(found.error());
    key = *k;
    entry = catalog::to_json(*found);
  }
  // The store has the last word on the preset: a shipped one, for example, is refused here with
  // the advice to derive a user copy.
  if (auto linked = store.link_filament_catalog(*id, key, edit_client(context)); !linked) {
    return std::unexpected(from_profile_error(linked.error()));
  }
  // Sent only after the write has succeeded, so that listeners never hear of a link that was
  // refused.
  send_preset_event(events,
                    {profile::store::PresetUpdated{*id, std::string("filament_catalog_key"),
                                                   unlink ? "unlink_catalog" : "link_catalog"}});
  json out = json::object();
  out["preset_id"] = id->to_string();
  // After an unlink the key is still present in the answer, as null, and there is no entry member.
  out["key"] = key ? json(*key) : json();
  if (!unlink) out["entry"] = std::move(entry);
  return out;
}

// Checks the physics, then writes them into the user entry of the key (a shipped entry is
// forked first: its own row stays as shipped).
DispatchResult update_physics(const Call& call) {
  PresetStore& store = *call.state->presets;
  const json& params = call.params;
  const auto p = read_members<requests::FilamentPhysicsParams>(params);
  auto key = requests::required(p.key, text_refusal("key"));
  if (!key) return std::unexpected(key.error());
  // An absent member reads as null; the reader's own text is answered, with no field path.
  auto physics = record::from_value<profile::filament::MaterialPhysics>(*p.physics.read_or_null());
  if (!physics) {
    return std::unexpected(RpcError::invalid_params("physics: " + physics.error().text()));
  }
  // The checks, the write and the answer all use this written form of the parsed physics, not the
  // caller's JSON, so what was checked is what gets stored.
  const auto written = profile::filament::write_material_physics(*physics);
  // All problems are reported in one refusal, joined with "; ", so that the user can mend them
  // together.
  if (auto problems = profile::filament::physics_problems(written); !problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return std::unexpected(RpcError::invalid_params(joined));
  }
  // These texts stay empty unless the call names a preset. They give a new user entry the vendor
  // and material of that preset; an unknown or malformed preset id refuses the call before
  // anything is written.
  catalog::ForkTexts fork;
  if (p.preset_id.present) {
    auto id = preset_id(p.preset_id);
    if (!id) return std::unexpected(id.error());
    auto preset = store.get(*id);
    if (!preset) return std::unexpected(from_profile_error(preset.error()));
    fork.vendor = preset_text_value(preset->values, "filament_vendor");
    fork.material = preset_text_value(preset->values, "filament_type");
  }
  auto stored = catalog::write_user_physics(*store.connection(), *key, written, fork);
  if (!stored) {
    // Only an unknown key is the caller's mistake and becomes not found; any other write error is
    // answered as an internal failure.
    if (stored.error().kind == catalog::PhysicsWriteError::Kind::UnknownEntry) {
      return unknown_entry(stored.error().text);
    }
    return internal_failure(stored.error().text);
  }
  return json{
      {"entry", catalog::to_json(*stored)}, {"physics", written}, {"physics_provenance", "user"}};
}

}  // namespace

std::optional<std::string> preset_text_value(const record::SettingValues& values,
                                             const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || !it->second.is_text()) return std::nullopt;
  const auto& text = std::get<std::string>(it->second.v);
  // Text of nothing but white space counts as no value, while other text keeps its outer blanks: "
  // " gives nothing, " PLA " comes back as " PLA ".
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::nullopt;
  return text;
}

namespace {

// A failure the catalog throws is the call's internal error.
template <Handler::Direct handler>
DispatchResult caught(const Call& call) {
  // The handler is a template argument, so each use in the method table is a plain function of its
  // own that can be named in a constant expression.
  try {
    return handler(call);
  } catch (const std::exception& failure) {
    return std::unexpected(internal_error(failure));
  }
}

// A handler added here should be wrapped in caught as well, or an exception from the catalog would
// leave it unanswered by this file.
constexpr auto kMethods = std::to_array<Method>({
    {{"filament_catalog.list"}, caught<list>},
    {{"filament_catalog.get"}, caught<get>},
    {{"filament_catalog.link_preset"}, caught<link<false>>},
    {{"filament_catalog.unlink_preset"}, caught<link<true>>},
    {{"filament_catalog.update_physics"}, caught<update_physics>},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"filament_catalog.", ""}});

}  // namespace

const MethodTable& table() {
  // Built at compile time and static, so the reference stays valid for the whole run.
  static constexpr MethodTable kTable = profile_table(kMethods, kNamespaces);
  return kTable;
}

}  // namespace dispatch::profiles::filament_catalog
