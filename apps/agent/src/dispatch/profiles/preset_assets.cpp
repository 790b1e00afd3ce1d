// The bed pictures of machine presets: import, clear, resolve along the chain, and the library
// of every stored file.
#include <filesystem>

#include "base/utf8.hpp"
#include "dispatch/caller_files.hpp"
#include "dispatch/edit_client.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/preset.hpp"
#include "dispatch/profiles/preset_refusals.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/assets/assets.hpp"
#include "profile/store/store.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"

namespace dispatch::profiles::preset {
namespace {

using nlohmann::json;
using server::DispatchResult;
using server::RpcError;

// The preset and the picture an asset call names.
struct AssetTarget {
  // The preset whose own picture is set or cleared.
  record::Uuid id;
  record::PresetAssetKind kind;
  // The key that belongs to the kind. It is what the update events and the clear reply report, so
  // a picture change looks like a change of a setting.
  std::string key;
};

// Shared by import and clear, so both refuse a bad id or kind in the same order and with the same
// text. The path is left to import, because clear needs none.
std::expected<AssetTarget, RpcError> asset_target(const requests::PresetAssetParams& p) {
  auto id = requests::uuid(p.id, missing("id"), not_a_preset_id("id"));
  if (!id) return std::unexpected(id.error());
  // A missing kind and an unknown one, such as "stl" in place of "bed_model_stl", get the same
  // answer.
  auto kind = requests::required(
      p.asset_kind, [](const requests::Lack&) { return internal_failure("invalid asset_kind"); });
  if (!kind) return std::unexpected(kind.error());
  return AssetTarget{*id, *kind, std::string(profile::assets::kind_key(*kind))};
}

}  // namespace

DispatchResult asset_library(const Call& call) {
  core::AgentState& state = *call.state;
  auto groups = state.presets->asset_library();
  if (!groups) return std::unexpected(from_profile_error(groups.error()));
  json entries = json::array();
  for (const auto& g : *groups) entries.push_back(record::to_value(g));
  return json{{"entries", std::move(entries)}};
}

DispatchResult resolve_assets(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  const auto p = read_members<requests::PresetIdMember>(params);
  auto id = requests::uuid(p.id, missing("id"), not_a_preset_id("id"));
  if (!id) return std::unexpected(id.error());
  // The store walks the chain. Either picture of the pair can come out null, for example when just
  // a model was imported and no overlay exists.
  auto pair = state.presets->bed_assets(*id);
  if (!pair) return std::unexpected(from_profile_error(pair.error()));
  return record::to_value(*pair);
}

DispatchResult clear_asset(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  auto& store = *state.presets;
  const auto p = read_members<requests::PresetAssetParams>(params);
  auto target = asset_target(p);
  if (!target) return std::unexpected(target.error());
  // These names refer into target, which therefore has to stay alive and unchanged until the reply
  // is built.
  const auto& [id, kind, key] = *target;
  if (auto r = store.clear_bed_asset(id, kind, edit_client(call)); !r) {
    return std::unexpected(from_profile_error(r.error()));
  }
  // Uses the op text of an unset setting, so listeners can treat a cleared picture as they treat a
  // cleared value.
  send_preset_event(state.events, profile::store::PresetEvent{
                                      profile::store::PresetUpdated{id, key, "unset_value"}});
  return json{{"preset_id", id.to_string()}, {"key", key}};
}

// The source is a file the user picked, named by its full path.
DispatchResult import_asset(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  auto& store = *state.presets;
  const auto p = read_members<requests::PresetAssetParams>(params);
  auto target = asset_target(p);
  if (!target) return std::unexpected(target.error());
  const auto& [id, kind, key] = *target;
  auto path = requests::required(p.path, missing("path"));
  if (!path) return std::unexpected(path.error());
  // The path text is judged before the file system is asked about it.
  if (auto refused = refuse_unusable_path("path", *path))
    return std::unexpected(std::move(*refused));
  const std::filesystem::path source(*path);
  // A relative path skips this check and falls to the refusal below. For an absolute one, a folder
  // or FIFO is turned away here with the "not a regular file" answer.
  if (source.is_absolute()) {
    if (auto refused = refuse_irregular_file("path", *path)) {
      return std::unexpected(std::move(*refused));
    }
  }
  // The error_code overload does not throw: a file that is absent or cannot be examined just reads
  // as not regular and gets the refusal below.
  std::error_code ec;
  if (!source.is_absolute() || !std::filesystem::is_regular_file(source, ec)) {
    return std::unexpected(
        RpcError::invalid_params("not a readable file: " + base::excerpt(*path)));
  }
  // The store is called only after all the path checks, so a refused import leaves the preset and
  // its earlier picture as they were.
  auto info = store.import_bed_asset(id, kind, source, edit_client(call));
  if (!info) return std::unexpected(from_profile_error(info.error()));
  send_preset_event(state.events, profile::store::PresetEvent{
                                      profile::store::PresetUpdated{id, key, "set_value"}});
  return record::to_value(*info);
}

}  // namespace dispatch::profiles::preset
