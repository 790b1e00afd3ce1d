/*
 * Handles the catalog.* calls by checking the params first, then awaiting the cloud client and
 * writing its typed reply as JSON. A param that fails its check ends the call before a request
 * goes out. Publishing has a local half, build_publish_request, which runs to its end before the
 * first await and reads the preset, its parent and its filament catalog entry from the store.
 * Cloud failures pass through the error map of their operation, so one HTTP status can give
 * different codes and texts for rating and for publishing.
 */
#include "dispatch/catalog/catalog.hpp"

#include "base/log.hpp"
#include "dispatch/method.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/result_mapping.hpp"
#include "nimbusway/catalog_client.hpp"
#include "profile/filament/catalog_reads.hpp"
#include "profile/filament/filament_catalog.hpp"
#include "profile/filament/material_physics.hpp"
#include "profile/store/store.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::catalog {
namespace {

using nimbusway::NimbusWayError;
using server::DispatchResult;
using server::RpcError;

const base::log::Logger kLog{"vantrel_revazi_agent::dispatch::catalog"};

// Shared by the three error maps, so a signed-out user gets one code and one text whichever call
// failed. The text comes from a freshly made NimbusWayError, not from the error at hand.
RpcError not_signed_in() {
  return RpcError::custom(kNotSignedInCode, NimbusWayError::not_signed_in().text());
}
RpcError refused(std::string text) { return RpcError::custom(kRefusedCode, std::move(text)); }
// The refusal of a member that gave no value, whatever it lacked.
auto lack_refused(std::string text) {
  return [text = std::move(text)](const requests::Lack&) { return refused(text); };
}

// 1 to 5 as a JSON integer; 5.0 is a fraction's spelling and is refused as one.
std::expected<std::uint8_t, RpcError> stars_member(const requests::RateProfileParams& p) {
  constexpr const char* kText = "'stars' must be an integer 1-5";
  auto stars = requests::required(p.stars, lack_refused(kText));
  // The bounds are inclusive: 0 and 6 are refused here, 1 and 5 pass. A lack and a number out of
  // range share one text, so the caller sees the same message for both.
  if (stars && (*stars < 1 || *stars > 5)) return std::unexpected(refused(kText));
  return stars;
}

// 'what' goes straight before the error text, so callers pass it with its own colon and blank. A
// failure here comes after the cloud has answered: a rating or a publication already made stands
// although the caller gets an internal error.
template <class T>
DispatchResult written(const T& reply, const char* what) {
  auto v = record::write_value(reply);
  if (!v) return std::unexpected(RpcError::internal(std::string(what) + v.error().text()));
  return std::move(*v);
}

// The pointer is borrowed: the state owns the client, and call.state keeps the state alive while a
// handler awaits.
const nimbusway::CatalogClient* catalog_client(const core::AgentState& state) {
  return state.catalog.get();
}

// The handlers are coroutines that take the call by reference and use its members after
// suspending, so the caller must keep the Call alive until the awaitable has finished.
boost::asio::awaitable<DispatchResult> list_profiles(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  const nlohmann::json& params = call.params;
  auto snapshot = co_await catalog_client(*state)->profile_snapshot(
      read_members<requests::CatalogListParams>(params).q.value());
  if (!snapshot) co_return std::unexpected(catalog_fetch_error(snapshot.error()));
  co_return written(*snapshot, "serialize snapshot: ");
}

boost::asio::awaitable<DispatchResult> rate_profile(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  const nlohmann::json& params = call.params;
  const auto p = read_members<requests::RateProfileParams>(params);
  // The package is checked before the stars, so a call that lacks both is told about
  // 'package_uuid'.
  auto package = requests::required(p.package_uuid, lack_refused("missing 'package_uuid'"));
  if (!package) co_return std::unexpected(package.error());
  auto stars = stars_member(p);
  if (!stars) co_return std::unexpected(stars.error());
  auto rated = co_await catalog_client(*state)->rate_profile(
      std::move(*package), nimbusway::RateProfileRequest{.stars = *stars});
  if (!rated) co_return std::unexpected(rating_error(rated.error()));
  co_return written(*rated, "serialize rating result: ");
}

// One item of a publication: the preset as its document, without the archived resolution.
std::expected<nimbusway::ProfilePresetFullDto, RpcError> publish_item(
    requests::Preset preset, const char* role, std::optional<nlohmann::json> physics) {
  // The preset was taken by value, so dropping the archived resolution does not touch the caller's
  // copy or the stored record.
  preset.archived_resolved.reset();
  auto content = record::write_value(preset);
  if (!content) {
    return std::unexpected(
        RpcError::internal("serialize preset for publish: " + content.error().text()));
  }
  return nimbusway::ProfilePresetFullDto{
      .preset_uuid = preset.id.to_string(),
      .kind = "filament",
      .role = role,
      .source = std::string(record::enum_text(preset.source)),
      .key = preset.filament_catalog_key,
      .name = preset.display_name,
      .content = std::move(*content),
      .physics = std::move(physics),
  };
}

// The checks and the body of a publication; reads the store only.
std::expected<nimbusway::PublishProfileRequest, RpcError> build_publish_request(
    profile::store::PresetStore& store, const requests::PublishProfileParams& p) {
  // Two refusals: the first callback answers when no usable member was given, the second when the
  // text does not parse as a UUID and adds the parser's reason.
  auto id = requests::uuid(p.preset_uuid, lack_refused("missing 'preset_uuid'"),
                           [](const std::string&, const std::string& why) {
                             return refused("invalid preset_uuid: " + why);
                           });
  if (!id) return std::unexpected(id.error());
  auto preset = store.get(*id);
  if (!preset) {
    // The store's own not-found text already names the preset.
    const bool not_found = preset.error().kind() == profile::ProfileError::Kind::PresetNotFound;
    return std::unexpected(
        refused(not_found ? preset.error().text() : "preset not found: " + preset.error().text()));
  }
  // The store can hand back a preset with deleted_at set; for publishing it counts as not found.
  if (preset->deleted_at) return std::unexpected(refused("preset not found"));
  if (preset->kind != record::PresetKind::Filament) {
    return std::unexpected(refused("only filament presets can be published"));
  }
  // Stays empty just for a preset without inherits_id. When there is an inherits_id, the parent
  // must be found and be a system preset; a failed lookup and a local parent end in the same
  // refusal, so a publication holds at most one ancestor.
  std::optional<requests::Preset> parent;
  if (preset->inherits_id) {
    auto found = store.get(*preset->inherits_id);
    if (found && found->source == record::PresetSource::System) parent = std::move(*found);
    if (!parent) {
      return std::unexpected(refused(
          "can't publish: this preset is derived from another local preset — publish a preset "
          "that inherits directly from a system preset, or save it as a new preset without a "
          "parent"));
    }
  }
  // Looked up before the request is put together, because the name fields go into its head while
  // the physics is moved into the primary item further down.
  auto fields = publish_catalog_fields(store, *preset);
  nimbusway::PublishProfileRequest body{
      .name = preset->display_name,
      .description = std::nullopt,
      .vendor = fields.vendor,
      .material = fields.material,
  };
  auto primary = publish_item(*preset, "primary", std::move(fields.physics));
  if (!primary) return std::unexpected(primary.error());
  body.presets.push_back(std::move(*primary));
  // The order is primary first, ancestor second: a preset with a system parent gives two items,
  // one without a parent gives one. The ancestor goes without physics.
  if (parent) {
    auto ancestor = publish_item(std::move(*parent), "ancestor", std::nullopt);
    if (!ancestor) return std::unexpected(ancestor.error());
    body.presets.push_back(std::move(*ancestor));
  }
  return body;
}

boost::asio::awaitable<DispatchResult> publish_filament_profile(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  const nlohmann::json& params = call.params;
  auto body =
      build_publish_request(*state->presets, read_members<requests::PublishProfileParams>(params));
  // Refusals of the local checks return here, before the client is called.
  if (!body) co_return std::unexpected(body.error());
  auto published = co_await catalog_client(*state)->publish_profile(std::move(*body));
  if (!published) co_return std::unexpected(publish_error(published.error()));
  co_return written(*published, "serialize publish result: ");
}

// Treats three cases alike as no value: the key is absent, the value holds something other than a
// string, or the string is empty.
std::optional<std::string> non_empty_text(const requests::Preset& preset, const char* key) {
  auto it = preset.values.find(key);
  if (it == preset.values.end()) return std::nullopt;
  const auto* s = std::get_if<std::string>(&it->second.v);
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

}  // namespace

// Just the signed-out case has a code of its own here; other failures become internal errors that
// carry the client's text.
RpcError catalog_fetch_error(const NimbusWayError& e) {
  if (e.kind() == NimbusWayError::Kind::NotSignedIn) return not_signed_in();
  return RpcError::internal("profile fetch failed: " + e.text());
}

// For a server answer the text is built from the status alone: 403 gives kOwnProfileCode, 404
// gives kRefusedCode, 429 an internal error with a hint to wait, and 500 ends as "rating failed:
// server returned 500". Failures of other kinds keep the client's text.
RpcError rating_error(const NimbusWayError& e) {
  switch (e.kind()) {
    case NimbusWayError::Kind::NotSignedIn: return not_signed_in();
    case NimbusWayError::Kind::Server:
      if (e.status() == 403)
        return RpcError::custom(kOwnProfileCode, "You can't rate your own profile");
      if (e.status() == 404) return refused("This profile is no longer available");
      if (e.status() == 429) return RpcError::internal("Too many ratings — try again later");
      return RpcError::internal("rating failed: server returned " + std::to_string(e.status()));
    default: return RpcError::internal("rating failed: " + e.text());
  }
}

// Works like rating_error but has no codes of its own beyond the signed-out one: 400 and 429 get
// fixed texts, and a 403 falls through to "publish failed: server returned 403".
RpcError publish_error(const NimbusWayError& e) {
  switch (e.kind()) {
    case NimbusWayError::Kind::NotSignedIn: return not_signed_in();
    case NimbusWayError::Kind::Server:
      if (e.status() == 400) {
        return RpcError::internal("This profile couldn't be published: invalid data");
      }
      if (e.status() == 429) return RpcError::internal("Too many publishes — try again later");
      return RpcError::internal("publish failed: server returned " + std::to_string(e.status()));
    default: return RpcError::internal("publish failed: " + e.text());
  }
}

PublishFields publish_catalog_fields(profile::store::PresetStore& store,
                                     const requests::Preset& preset) {
  std::optional<profile::filament::FilamentCatalogEntry> entry;
  if (preset.filament_catalog_key) {
    // The catalog read can throw. The exception is logged and stops here, which leaves the entry
    // empty and lets the publication go on with the preset's own values.
    try {
      entry = profile::filament::get(*store.connection(), *preset.filament_catalog_key);
    } catch (const std::exception& e) {
      kLog.warn("filament_catalog lookup failed; publishing without catalog physics",
                {{"error", e.what()}});
    }
  }
  PublishFields out;
  // Vendor and material fall back separately: an entry with a vendor but an empty material gives
  // its vendor, while the material comes from the preset's filament_type. When both sources are
  // empty the field stays unset.
  out.vendor = entry && !entry->vendor.empty() ? std::optional(entry->vendor)
                                               : non_empty_text(preset, "filament_vendor");
  out.material = entry && !entry->material.empty() ? std::optional(entry->material)
                                                   : non_empty_text(preset, "filament_type");
  // The test for an object comes before the lookup of "physics". The value is read into the typed
  // form and written out again, so the raw JSON of the entry is not passed on, and physics that
  // does not read is left out.
  if (entry && entry->extra.is_object() && entry->extra.contains("physics")) {
    if (auto physics = profile::filament::read_material_physics(entry->extra.at("physics"));
        physics) {
      out.physics = profile::filament::write_material_physics(*physics);
    }
  }
  return out;
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"catalog.list_profiles"}, list_profiles},
    {{"catalog.rate_profile"}, rate_profile},
    {{"catalog.publish_filament_profile"}, publish_filament_profile},
    {{"catalog.import_profile"}, import_profile},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"catalog.", ""}});

}  // namespace

const MethodTable& table() {
  // Static storage keeps the returned reference valid for the whole run, and the arrays it refers
  // to are constants at namespace scope. A new catalog method needs a row in kMethods to be
  // reached through this table.
  static constexpr MethodTable kTable{
      .methods = kMethods, .namespaces = kNamespaces, .fallback = method_not_found};
  return kTable;
}

}  // namespace dispatch::catalog
