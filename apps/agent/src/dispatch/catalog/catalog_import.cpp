// catalog.import_profile: one package of the cloud catalog into the local store. Every preset is
// stored before the first asset is fetched; the import is not a transaction, and a repeated
// import overwrites what an earlier one stored.
#include <algorithm>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/ulid.hpp"
#include "dispatch/catalog/catalog.hpp"
#include "dispatch/edit_client.hpp"
#include "dispatch/result_mapping.hpp"
#include "nimbusway/catalog_client.hpp"
#include "profile/assets/assets.hpp"
#include "profile/bundle/content_archive.hpp"
#include "profile/filament/catalog_physics.hpp"
#include "profile/filament/catalog_reads.hpp"
#include "profile/filament/filament_catalog.hpp"
#include "profile/filament/material_physics.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/store/store.hpp"
#include "record/json.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::catalog {
namespace {

using server::DispatchResult;
using server::RpcError;

const base::log::Logger kImportLog{"vantrel_revazi_agent::dispatch::catalog"};

// Store work of one call goes to the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> store_work(core::AgentState& state, F& work) {
  // The work is taken by reference to a named object, so the caller keeps the callable as a local
  // across the await. The result, value or error, comes back to the coroutine unchanged.
  auto result = co_await base::run_blocking(*state.runtime, work);
  co_return result;
}

// A hex digest as manifests write it: blanks around it and upper-case letters do not matter.
std::string hex_digest_text(std::string_view s) {
  // Example: " AB12\n" has its first non-blank at 1 and its last at 4, so four characters are
  // taken and lowered to "ab12". Text of blanks alone gives an empty string, which matches no
  // digest.
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  std::string out(s.substr(b, e - b + 1));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The separator is added once the output holds text, so "a" and "b" with "; " give "a; b", and an
// empty first part leaves no separator in front.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string quoted_package(const nimbusway::ProfilePackageFullDto& package) {
  return "package \"" + package.name + "\" not imported: ";
}

// Refusals decided from the package alone, before anything is stored: implausible filament
// physics, a content whose id is not the item's, a vendor folder that is no plain name.
std::optional<RpcError> check_package(const nimbusway::ProfilePackageFullDto& package) {
  // Physics problems are gathered over the whole package, so one refusal names each bad filament
  // with its problems in brackets, as in "A (x; y), B (z)". The checks in the second loop stop at
  // the first bad item instead.
  std::vector<std::string> bad_physics;
  for (const auto& item : package.presets) {
    if (item.kind != "filament" || !item.physics) continue;
    auto problems = profile::filament::physics_problems(*item.physics);
    if (!problems.empty()) bad_physics.push_back(item.name + " (" + join(problems, "; ") + ")");
  }
  if (!bad_physics.empty()) {
    return RpcError::custom(kRefusedCode, quoted_package(package) +
                                              "its filament physics failed validation — " +
                                              join(bad_physics, ", "));
  }
  for (const auto& item : package.presets) {
    if (!item.content.is_object()) continue;  // the decode reports it
    auto id = item.content.find("id");
    // store_presets looks for the local copy under the item's uuid but saves the document with the
    // id inside it. If the two differed, the tests that protect ancestors and system presets would
    // look at one preset while another was overwritten. The ids are compared after parsing, and
    // one that does not parse is refused too; a document without a text id passes this step.
    if (id != item.content.end() && id->is_string()) {
      auto content_id = record::Uuid::parse(id->get<std::string>());
      auto item_id = record::Uuid::parse(item.preset_uuid);
      if (!content_id || !item_id || *content_id != *item_id) {
        return RpcError::custom(kRefusedCode, quoted_package(package) + "preset " +
                                                  item.preset_uuid +
                                                  " holds a document of another id");
      }
    }
    auto vendor = item.content.find("vendor_id");
    if (vendor != item.content.end() && vendor->is_string()) {
      if (auto ok = profile::presets::check_vendor_id(vendor->get<std::string>()); !ok) {
        return RpcError::custom(kRefusedCode, quoted_package(package) + "preset " +
                                                  item.preset_uuid + ": " + ok.error().text());
      }
    }
  }
  return std::nullopt;
}

// Where an import came from, worked out once per package and stamped on its presets. The printer
// model holds a key already passed through printer_model_key and is unset when the package names
// no printer or the key comes out empty.
struct Origin {
  std::optional<std::string> printer_model{};
  requests::SourcePackageRef ref;
};

// Replaces whatever printer binding the document brought. A machine preset gets the package's
// model and no compatibility list; other kinds get a list with that one model and no model of
// their own. Without a model in the origin, both fields end up unset.
void stamp_origin(requests::Preset& preset, const Origin& origin) {
  if (preset.kind == record::PresetKind::Machine) {
    preset.printer_model = origin.printer_model;
    preset.compatible_printer_models.reset();
  } else {
    preset.compatible_printer_models.reset();
    if (origin.printer_model) {
      std::vector<std::string> models{profile::store::printer_model_key(*origin.printer_model)};
      // An empty key is erased, so the preset is left without a list and does not get one holding
      // an empty name.
      std::erase(models, std::string());
      if (!models.empty()) preset.compatible_printer_models = std::move(models);
    }
    preset.printer_model.reset();
  }
  preset.source_package = origin.ref;
}

// Steps over the presets of the package: how many records were written.
std::expected<std::int64_t, RpcError> store_presets(profile::store::PresetStore& store,
                                                    const nimbusway::ProfilePackageFullDto& package,
                                                    const Origin& origin,
                                                    const server::CallContext& context) {
  std::int64_t stored = 0;
  for (const auto& item : package.presets) {
    const bool ancestor = item.role == "ancestor";
    std::optional<requests::Preset> local;
    // A uuid that does not parse just leaves 'local' empty here; the second parse below reports
    // it, after the content has been decoded.
    if (auto id = record::Uuid::parse(item.preset_uuid); id) {
      if (auto found = store.get(*id); found) local = std::move(*found);
    }
    // A local copy of an ancestor is never overwritten.
    if (ancestor && local) continue;
    auto decoded = requests::read_preset_value(item.content);
    if (!decoded) {
      return std::unexpected(
          RpcError::internal("preset " + item.preset_uuid + " decode: " + decoded.error().text()));
    }
    // Must run before the save: it reads the key of the stored preset with the same id, and saving
    // replaces that record.
    auto preset = resolve_catalog_key(store, std::move(*decoded));
    if (!preset) return std::unexpected(preset.error());
    auto id = record::Uuid::parse(item.preset_uuid);
    if (!id) {
      return std::unexpected(
          RpcError::internal("bad preset uuid " + item.preset_uuid + ": " + id.error()));
    }
    // Shipped presets are the vendor's: a package never rewrites one.
    if (local && local->source == record::PresetSource::System) {
      kImportLog.info("catalog import: local system preset kept",
                      {{"preset_id", item.preset_uuid}});
      continue;
    }
    // An ancestor is stored without the package's mark and keeps the printer fields its document
    // came with.
    if (!ancestor) stamp_origin(*preset, origin);
    // A failure here ends the loop, but the presets saved in earlier rounds stay in the store.
    if (auto saved = store.save_preset(*preset, edit_client(context)); !saved) {
      return std::unexpected(RpcError::internal("upsert preset: " + saved.error().text()));
    }
    // Counts saved records, not items: a package with one primary and one ancestor that is already
    // held locally gives 1. Skipped items leave the loop before this point, and their physics is
    // not imported either.
    ++stored;
    if (item.kind == "filament" && item.physics) {
      if (auto ok = import_physics(store, item, *item.physics); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  return stored;
}

// The bytes are what the package's manifest announced.
std::optional<RpcError> check_asset(const nimbusway::ProfileAssetManifestDto& asset,
                                    const std::string& bytes) {
  // The sign is tested before the cast, since -1 as an unsigned 64-bit number would be
  // 18446744073709551615.
  const bool size_ok =
      asset.size_bytes >= 0 && static_cast<std::uint64_t>(asset.size_bytes) == bytes.size();
  // The digest is computed just when the size fits, so a truncated download is turned down without
  // hashing it.
  if (size_ok && hex_digest_text(asset.sha256) == base::sha256_hex(bytes)) {
    return std::nullopt;
  }
  return RpcError::internal("asset " + asset.kind + " of preset " + asset.preset_uuid +
                            " differs from the package manifest (size or SHA-256)");
}

}  // namespace

std::expected<requests::Preset, RpcError> resolve_catalog_key(profile::store::PresetStore& store,
                                                              requests::Preset preset) {
  try {
    std::optional<std::string> local_key;
    // A failed lookup counts as no local preset: the key is then chosen without a local one to
    // prefer.
    if (auto local = store.get(preset.id)) local_key = local->filament_catalog_key;
    preset.filament_catalog_key = profile::filament::imported_key(*store.connection(), local_key,
                                                                  preset.filament_catalog_key);
    return preset;
  } catch (const std::exception& e) {
    return std::unexpected(RpcError::internal(std::string("catalog get: ") + e.what()));
  }
}

// Takes the key from the item's document first and from the item itself second; a key in the
// document that is not text counts as absent. This is the key as the package spells it, not the
// one resolve_catalog_key put into the stored preset. An item without a key is no failure: the
// physics is skipped with a log line and the import goes on.
std::expected<void, RpcError> import_physics(profile::store::PresetStore& store,
                                             const nimbusway::ProfilePresetFullDto& item,
                                             const nlohmann::json& physics) {
  std::optional<std::string> key;
  if (item.content.is_object()) {
    auto k = item.content.find("filament_catalog_key");
    if (k != item.content.end() && k->is_string()) key = k->get<std::string>();
  }
  if (!key) key = item.key;
  if (!key) {
    kImportLog.info("imported filament has no filament_catalog_key; skipping physics",
                    {{"preset_id", item.preset_uuid}});
    return {};
  }
  if (auto imported =
          profile::filament::import_physics(*store.connection(), *key, item.name, physics);
      !imported) {
    return std::unexpected(RpcError::internal(std::move(imported.error())));
  }
  return {};
}

std::expected<void, RpcError> stage_asset(profile::store::PresetStore& store,
                                          const record::Uuid& preset_id, const std::string& kind,
                                          const std::string& bytes,
                                          const server::CallContext* call) {
  // Left unset on purpose of the branches below: two set it and the third returns, so it is not
  // read without a value.
  record::PresetAssetKind asset_kind;
  if (kind == "bed_model") {
    asset_kind = record::PresetAssetKind::BedModelStl;
  } else if (kind == "bed_overlay") {
    asset_kind = record::PresetAssetKind::BedOverlaySvg;
  } else {
    return std::unexpected(RpcError::internal("unsupported bed asset kind: " + kind));
  }
  // Staged in the store's own state folder, under a fresh name with the kind's extension.
  const auto staged =
      store.state_folder() / ("catalog-asset-" + base::new_ulid() + "." +
                              std::string(profile::assets::kind_extension(asset_kind)));
  try {
    base::write_file_atomic(staged, bytes);
  } catch (const std::exception& e) {
    return std::unexpected(RpcError::internal(std::string("stage asset: ") + e.what()));
  }
  // The store takes the asset from a path, so the bytes have to be on disk before this call, and
  // the file must stay there until it returns.
  auto imported = store.import_bed_asset(preset_id, asset_kind, staged, edit_client(call));
  // The staged file is removed before the result is looked at, so it goes away after a refused
  // import as well. The error_code form does not throw, and a failed removal does not change the
  // outcome.
  std::error_code ignored;
  std::filesystem::remove(staged, ignored);
  if (!imported) {
    return std::unexpected(RpcError::internal("import asset: " + imported.error().text()));
  }
  return {};
}

// Runs in a fixed order: fetch the package, check it, store the presets in one piece of work, then
// fetch, check and attach the assets one at a time. An asset belongs to a preset, so the presets
// have to be there first. An error in the asset loop ends the call with the presets and the
// earlier assets still stored.
boost::asio::awaitable<DispatchResult> import_profile(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  const server::CallContext& context = call.context;
  const nlohmann::json& params = call.params;
  const auto p = read_members<requests::CatalogImportParams>(params);
  auto given = requests::required(p.package_uuid, [](const requests::Lack&) {
    return RpcError::custom(kRefusedCode, "missing 'package_uuid'");
  });
  if (!given) co_return std::unexpected(given.error());
  const std::string package_uuid = std::move(*given);

  auto fetched = co_await state->catalog->profile_package(package_uuid);
  if (!fetched) co_return std::unexpected(catalog_fetch_error(fetched.error()));
  const nimbusway::ProfilePackageFullDto& package = *fetched;
  // The last point at which a refusal leaves the local store untouched.
  if (auto refusal = check_package(package)) co_return std::unexpected(*refusal);

  Origin origin{.ref = {.uuid = package.uuid, .name = package.name}};
  if (package.printer_model_key) {
    // A key that comes out empty counts as no printer, so presets are not tied to a nameless
    // model.
    auto model = profile::store::printer_model_key(*package.printer_model_key);
    if (!model.empty()) origin.printer_model = std::move(model);
  }
  // The work owns what it reads: a cancelled caller does not wait for it to end.
  auto store = state->presets;
  auto shared_package = std::make_shared<const nimbusway::ProfilePackageFullDto>(package);
  // Captures the store and the package as shared pointers and the origin and context by value, so
  // nothing in it refers to this coroutine's frame.
  auto presets_work = [store, shared_package, origin, context] {
    return store_presets(*store, *shared_package, origin, context);
  };
  auto stored = co_await store_work(*state, presets_work);
  if (!stored) co_return std::unexpected(stored.error());

  for (const auto& asset : package.assets) {
    auto bytes =
        co_await state->catalog->profile_asset(package_uuid, asset.preset_uuid, asset.kind);
    if (!bytes) co_return std::unexpected(catalog_fetch_error(bytes.error()));
    // Size and digest are compared before the bytes reach the disk or the store.
    if (auto bad = check_asset(asset, *bytes)) co_return std::unexpected(*bad);
    auto id = record::Uuid::parse(asset.preset_uuid);
    if (!id) {
      co_return std::unexpected(
          RpcError::internal("bad machine uuid " + asset.preset_uuid + ": " + id.error()));
    }
    // The bytes are moved into the work, not copied, so they must not be used after this line. The
    // context is captured by value, and the pointer handed to stage_asset refers to that copy,
    // which lives as long as the work.
    auto asset_work = [store, preset_id = *id, kind = asset.kind, data = std::move(*bytes),
                       context] { return stage_asset(*store, preset_id, kind, data, &context); };
    auto staged = co_await store_work(*state, asset_work);
    if (!staged) co_return std::unexpected(staged.error());
  }
  // The count covers presets alone; assets are not counted. It can be 0 when each item was skipped
  // in favour of a local copy.
  co_return nlohmann::json{
      {"imported_presets", *stored}, {"package_key", package.key}, {"package_uuid", package_uuid}};
}

}  // namespace dispatch::catalog
