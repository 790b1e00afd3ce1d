/*
 * Prepares the preset files and reads and writes the older single selection in the database.
 * prepare_store makes the directories and the event key, install_shipped_presets adds embedded
 * presets that have no file yet, and init::run migrates the files and then fills in fields that
 * can be worked out from a preset's ancestors. Those passes scan the files and rewrite the ones
 * lacking a field, so a repeated run finds little left to do. active_triple keeps its selection in
 * one row.
 */
#include "profile/store/init.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "profile/embedded.hpp"
#include "profile/filament/material_icons.hpp"
#include "profile/guarded.hpp"
#include "profile/migration/migration_v1_v2.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/store/store.hpp"
#include "record/datetime.hpp"

namespace profile::store {
namespace fs = std::filesystem;
namespace {
// The key is 32 bytes; a larger file is refused for its size below.
constexpr std::uint64_t kEventKeyFileLimit = 1ull << 20;
}  // namespace

// The directories must exist before the layout and the key file are put into them. The key
// returned is the one read back from disk, so a key just made passes the same size check as an old
// one.
std::expected<presets::EventHmacKey, ProfileError> prepare_store(const fs::path& presets,
                                                                 const fs::path& state) {
  for (const auto* dir : {&presets, &state}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(ProfileError::io(dir->string() + ": " + ec.message()));
  }
  if (auto r = presets::create_layout(presets); !r) return std::unexpected(r.error());

  fs::path key_file = state / "event_hmac_secret";
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and no fresh key
  // is written in its place.
  if (!fs::exists(fs::symlink_status(key_file, ec)) || ec) {
    presets::EventHmacKey fresh{};
    try {
      base::random_bytes(fresh);
      base::write_file_atomic(
          key_file, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    } catch (const std::exception& e) {
      return std::unexpected(ProfileError::io(base::chain_text(e)));
    }
  }
  std::string bytes;
  try {
    bytes = base::read_regular_file(key_file, kEventKeyFileLimit);
  } catch (const std::system_error& e) {
    return std::unexpected(ProfileError::io(key_file.string() + ": " + e.code().message()));
  }
  // The copy below fills a fixed array, so any size other than 32 must stop here: 33 bytes would
  // run past its end, and 31 would leave a zero byte in the key.
  if (bytes.size() != 32) {
    return std::unexpected(
        ProfileError::other("event_hmac_secret has wrong size: " + std::to_string(bytes.size())));
  }
  presets::EventHmacKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::expected<std::vector<requests::Preset>, ProfileError> shipped_presets() {
  auto list = requests::read_preset_list_text(embedded::shipped_presets);
  if (!list) return std::unexpected(ProfileError::json(list.error().text()));
  return std::move(*list);
}

// Returns how many files were written. On a failure the files written so far stay, and a later
// call passes over them and goes on with the rest.
std::expected<std::size_t, ProfileError> install_shipped_presets(const fs::path& presets) {
  auto list = shipped_presets();
  if (!list) return std::unexpected(list.error());
  std::size_t written = 0;
  for (auto& preset : *list) {
    auto path =
        presets::preset_path(presets, preset.kind, preset.source, preset.id, preset.vendor_id);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // An existing file is kept whatever it contains, so a copy that differs from the embedded
    // preset is not replaced here.
    if (fs::exists(fs::symlink_status(*path, ec))) continue;
    // Shipped filaments carry their material's icon from the start, so the icon stamping of
    // the initialisation never has to rewrite them.
    if (preset.kind == record::PresetKind::Filament && !preset.icon_svg) {
      // The empty map offers no parents, so only the preset's own filament_type can count.
      presets::PresetMap none;
      std::string type = init::inherited_filament_type(preset, none).value_or("");
      preset.icon_svg = std::string(filament::material_icon_svg(type));
    }
    if (auto r = presets::write_json_atomic(presets, preset); !r) return std::unexpected(r.error());
    ++written;
  }
  return written;
}

}  // namespace profile::store

namespace profile::store::init {
namespace fs = std::filesystem;
namespace {

// Bounds the walks up inherits_id; a chain where A inherits B and B inherits A would otherwise
// recurse without end.
constexpr std::size_t kMaxDepth = 16;

presets::PresetMap index(const std::vector<requests::Preset>& list) {
  presets::PresetMap map;
  map.reserve(list.size());
  for (const auto& p : list) map.insert_or_assign(p.id, p);
  return map;
}

// Null both for a preset without a parent and for one whose parent is not in the map; the walks
// treat the two alike. The pointer is good only as long as the map.
const requests::Preset* parent_of(const requests::Preset& p, const presets::PresetMap& all) {
  if (!p.inherits_id) return nullptr;
  auto it = all.find(*p.inherits_id);
  return it == all.end() ? nullptr : &it->second;
}

// Visiting in scan order keeps the rewrite order stable between runs.
std::expected<std::vector<requests::Preset>, ProfileError> read_list(const fs::path& presets) {
  return presets::scan_preset_files(presets, std::nullopt, std::nullopt, true);
}

}  // namespace

// The nearest usable value wins: a blank or non-text filament_type counts as absent and the parent
// is asked. A value of "  PETG " comes back as "PETG".
std::optional<std::string> inherited_filament_type(const requests::Preset& preset,
                                                   const presets::PresetMap& all,
                                                   std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (auto it = preset.values.find("filament_type");
      it != preset.values.end() && it->second.is_text()) {
    auto trimmed = base::trim_white_space(std::get<std::string>(it->second.v));
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (const auto* parent = parent_of(preset, all)) {
    return inherited_filament_type(*parent, all, depth + 1);
  }
  return std::nullopt;
}

// Does not look at the preset's own printer_model, which the caller has already found unset. The
// nearest ancestor with a model wins; failing that, the root of the chain may supply one from its
// name.
std::optional<std::string> inherited_printer_model(const requests::Preset& preset,
                                                   const presets::PresetMap& all,
                                                   std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (const auto* parent = parent_of(preset, all)) {
    if (parent->printer_model) return parent->printer_model;
    return inherited_printer_model(*parent, all, depth + 1);
  }
  // Reached only when no parent is found. A System root takes its model from its display name, and
  // its descendants get the same one through the recursion; any other root gives none.
  if (preset.source == record::PresetSource::System) {
    std::string name = store::printer_model_key(preset.display_name);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// Looks at ancestors only. An empty list on an ancestor still ends the search, and the caller then
// writes nothing.
std::optional<std::vector<std::string>> inherited_compatible_models(const requests::Preset& preset,
                                                                    const presets::PresetMap& all,
                                                                    std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (const auto* parent = parent_of(preset, all)) {
    if (parent->compatible_printer_models) return parent->compatible_printer_models;
    return inherited_compatible_models(*parent, all, depth + 1);
  }
  return std::nullopt;
}

// Machines get their printer_model first, the other kinds their compatible models second. Returns
// the number of rewrites over both passes, or nullopt for none.
std::expected<std::optional<std::size_t>, ProfileError> backfill_printer_compatibility(
    const fs::path& presets) {
  std::size_t count = 0;
  auto list = read_list(presets);
  if (!list) return std::unexpected(list.error());
  auto all = index(*list);
  for (const auto& p : *list) {
    if (p.kind != record::PresetKind::Machine || p.printer_model || p.source_package) continue;
    auto model = inherited_printer_model(p, all);
    if (!model) continue;
    // The list and map keep their old state during the pass, yet the order does not matter: if B
    // inherits A and C inherits B, C still finds A's model through B.
    requests::Preset copy = p;
    copy.printer_model = std::move(*model);
    if (auto r = presets::write_json_atomic(presets, copy); !r) return std::unexpected(r.error());
    ++count;
  }
  if (count > 0) {
    // Only a rewrite changes what the second pass must see; the usual start reads once.
    list = read_list(presets);
    if (!list) return std::unexpected(list.error());
    all = index(*list);
  }
  for (const auto& p : *list) {
    if (p.kind == record::PresetKind::Machine || p.compatible_printer_models || p.source_package) {
      continue;
    }
    auto models = inherited_compatible_models(p, all);
    if (!models || models->empty()) continue;
    requests::Preset copy = p;
    copy.compatible_printer_models = std::move(*models);
    if (auto r = presets::write_json_atomic(presets, copy); !r) return std::unexpected(r.error());
    ++count;
  }
  if (count == 0) return std::nullopt;
  return count;
}

// Gives an icon to filaments that have none. One whose chain names no type is stamped as well,
// which sets its icon_svg like the others.
std::expected<std::optional<std::size_t>, ProfileError> stamp_filament_icons(
    const fs::path& presets) {
  auto list = read_list(presets);
  if (!list) return std::unexpected(list.error());
  auto all = index(*list);
  std::size_t count = 0;
  for (const auto& p : *list) {
    if (p.kind != record::PresetKind::Filament || p.icon_svg) continue;
    std::string type = inherited_filament_type(p, all).value_or("");
    requests::Preset copy = p;
    copy.icon_svg = std::string(filament::material_icon_svg(type));
    if (auto r = presets::write_json_atomic(presets, copy); !r) return std::unexpected(r.error());
    ++count;
  }
  if (count == 0) return std::nullopt;
  return count;
}

// Migration comes first because the two later passes scan the files it leaves. The first failure
// ends the run, and rewrites already made stay on disk.
std::expected<void, ProfileError> run(const fs::path& presets, const fs::path& state,
                                      db::Connection& conn) {
  auto migrated = migration::migrate(presets, state, conn);
  if (!migrated) return std::unexpected(migrated.error());
  // migrate reports failure in two ways, as an error and as a Failed value inside a success, and
  // both must stop the run.
  if (auto* failed = std::get_if<migration::Failed>(&*migrated)) {
    return std::unexpected(ProfileError::schema_migration_failed(failed->reason));
  }
  auto backfilled = backfill_printer_compatibility(presets);
  if (!backfilled) return std::unexpected(backfilled.error());
  if (*backfilled) {
    base::log::info("backfilled printer compatibility",
                    {{"presets", static_cast<std::int64_t>(**backfilled)}});
  }
  auto stamped = stamp_filament_icons(presets);
  if (!stamped) return std::unexpected(stamped.error());
  if (*stamped) {
    base::log::info("stamped filament icons", {{"presets", static_cast<std::int64_t>(**stamped)}});
  }
  return {};
}

}  // namespace profile::store::init

namespace profile::store::active_triple {

// A missing row is not an error: it gives a triple with all three members empty.
std::expected<ActiveTriple, ProfileError> load(db::Connection& conn) {
  auto read = guarded([&] {
    return conn
        .prepare_cached(
            "SELECT machine_preset_id, process_preset_id, filament_preset_id FROM "
            "active_triple WHERE id = 1")
        .query_optional([](const db::Row& r) {
          return std::array<std::optional<std::string>, 3>{r.opt_text(0), r.opt_text(1),
                                                           r.opt_text(2)};
        });
  });
  if (!read) return std::unexpected(read.error());
  const auto& row = *read;
  ActiveTriple out;
  if (!row) return out;
  // Same order as the columns in the SELECT; changing one without the other would put an id into
  // the wrong member.
  std::optional<record::Uuid>* slots[] = {&out.machine, &out.process, &out.filament};
  for (std::size_t i = 0; i < 3; ++i) {
    // A NULL column leaves its member empty, while text that does not parse as a UUID fails the
    // whole load.
    if (!(*row)[i]) continue;
    auto id = record::Uuid::parse(*(*row)[i]);
    if (!id) return std::unexpected(ProfileError::uuid(id.error()));
    *slots[i] = *id;
  }
  return out;
}

// Writes one preset column of the row with id 1 and leaves the other two: with machine A and
// process B stored, saving process C gives A and C. activated_at is shared, so it tells when any
// of the three was last saved.
std::expected<void, ProfileError> save(db::Connection& conn, record::PresetKind kind,
                                       const std::optional<record::Uuid>& id) {
  const char* sql = nullptr;
  switch (kind) {
    case record::PresetKind::Machine:
      sql =
          "INSERT INTO active_triple (id, machine_preset_id, activated_at) VALUES (1, ?1, ?2) ON "
          "CONFLICT(id) DO UPDATE SET machine_preset_id = excluded.machine_preset_id, activated_at "
          "= "
          "excluded.activated_at";
      break;
    case record::PresetKind::Process:
      sql =
          "INSERT INTO active_triple (id, process_preset_id, activated_at) VALUES (1, ?1, ?2) ON "
          "CONFLICT(id) DO UPDATE SET process_preset_id = excluded.process_preset_id, activated_at "
          "= "
          "excluded.activated_at";
      break;
    case record::PresetKind::Filament:
      sql =
          "INSERT INTO active_triple (id, filament_preset_id, activated_at) VALUES (1, ?1, ?2) ON "
          "CONFLICT(id) DO UPDATE SET filament_preset_id = excluded.filament_preset_id, "
          "activated_at = "
          "excluded.activated_at";
      break;
    case record::PresetKind::Extruder:
      return std::unexpected(ProfileError::invalid_scope("active_triple has no extruder"));
  }
  // An empty id is stored as NULL, which load reads back as no selection.
  std::optional<std::string> text;
  if (id) text = id->to_string();
  return guarded([&] {
    conn.execute(sql, text,
                 record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false));
  });
}

}  // namespace profile::store::active_triple
