#pragma once
// catalog.list_profiles, catalog.rate_profile, catalog.publish_filament_profile and
// catalog.import_profile: the NimbusWay profile catalog beside the local preset store. Failures of
// the cloud requests go through one of three maps; the catalog's own codes (-32001, -32029,
// -32602) carry their text alone.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "nimbusway/error.hpp"
#include "nimbusway/replies.hpp"
#include "requests/preset_params.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}
namespace profile::store {
class PresetStore;
}

namespace dispatch::catalog {

// The family's table: catalog.*.
const MethodTable& table();

inline constexpr std::int32_t kNotSignedInCode = -32001;
inline constexpr std::int32_t kOwnProfileCode = -32029;
inline constexpr std::int32_t kRefusedCode = -32602;

// Listing and the fetches of an import.
server::RpcError catalog_fetch_error(const nimbusway::NimbusWayError& e);
server::RpcError rating_error(const nimbusway::NimbusWayError& e);
server::RpcError publish_error(const nimbusway::NimbusWayError& e);

// catalog.import_profile (catalog_import.cpp).
boost::asio::awaitable<server::DispatchResult> import_profile(const Call& call);

// ---- What the methods need of the local store and filament catalog ----

struct PublishFields {
  std::optional<std::string> vendor;
  std::optional<std::string> material;
  std::optional<nlohmann::json> physics;
};
// Vendor and material from the preset's catalog entry, else its filament_vendor / filament_type;
// the entry's physics when they read. A failed lookup counts as no entry.
PublishFields publish_catalog_fields(profile::store::PresetStore& store,
                                     const requests::Preset& preset);

// The preset with its filament_catalog_key made local: a key the local catalog holds as a user
// entry (the local preset's own first) stays; another "user." key becomes "cloud.<key>".
std::expected<requests::Preset, server::RpcError> resolve_catalog_key(
    profile::store::PresetStore& store, requests::Preset preset);

// Stores a package item's physics under its catalog key in the local filament catalog, making
// the entry when there is none.
std::expected<void, server::RpcError> import_physics(profile::store::PresetStore& store,
                                                     const nimbusway::ProfilePresetFullDto& item,
                                                     const nlohmann::json& physics);

// Attaches a fetched bed asset ("bed_model" STL, "bed_overlay" SVG) to a machine user preset.
std::expected<void, server::RpcError> stage_asset(profile::store::PresetStore& store,
                                                  const record::Uuid& preset_id,
                                                  const std::string& kind, const std::string& bytes,
                                                  const server::CallContext* call);

}  // namespace dispatch::catalog
