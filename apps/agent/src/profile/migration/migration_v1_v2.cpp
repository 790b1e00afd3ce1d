/*
 * Turns a version-1 presets folder into version 2 while keeping the folders on disk and the
 * version stamp in the database in step. migrate() drives the run: it refuses a newer store,
 * merely stamps one with nothing in use, and otherwise has convert_presets build and check a
 * staging folder before swapping it in. recover_interrupted_swap has to run before migrate(),
 * which writes the marker but does not look for one left behind. Refusals and failed checks come
 * back as a Failed outcome, file and database errors as ProfileError.
 */
#include "profile/migration/migration_v1_v2.hpp"

#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "core/db_owner.hpp"
#include "profile/guarded.hpp"
#include "profile/presets/preset_files.hpp"
#include "record/datetime.hpp"

namespace profile::migration {
namespace fs = std::filesystem;
namespace {

// One list serves both the copy into the extruder and the removal from the machine, so a key
// cannot end up in both or in neither.
constexpr const char* kNozzleKeys[] = {"nozzle_diameter", "nozzle_type",
                                       "extruder_clearance_radius", "z_offset_default"};

// The folders lie beside the store so that a plain rename can swap them: a store at /data/profiles
// gives /data/presets.v2.
fs::path side_folder(const fs::path& store, std::string_view name) {
  fs::path parent = store.parent_path();
  return (parent.empty() ? store : parent) / std::string(name);
}

std::string now_text() {
  return record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
}

ProfileError io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return ProfileError::io(fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

// Looks at the link itself, so a dangling link counts as present: it still occupies the name.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A backup that would be replaced moves to a dated name instead of being deleted.
std::expected<void, ProfileError> keep_aside(const fs::path& backup) {
  if (!present(backup)) return {};
  auto now = record::DateTime::now();
  fs::path dated = backup;
  // Seconds and nanoseconds keep two backups of the same second apart: 1700000000 and 5 give
  // presets.v1.bak.1700000000-5.
  dated += "." + std::to_string(now.seconds) + "-" + std::to_string(now.nanos);
  std::error_code ec;
  fs::rename(backup, dated, ec);
  if (ec) return std::unexpected(io_error("renaming", backup, ec));
  base::log::info("older presets backup kept", {{"path", dated.string()}});
  return {};
}

// The table allows only id 1, so this replaces the one row. It runs inside the swap's transaction,
// or alone when no preset is in use.
std::expected<void, ProfileError> stamp_version_2(db::Connection& conn) {
  return guarded([&] {
    conn.execute("INSERT OR REPLACE INTO schema_meta (id, version, migrated_at) VALUES (1, 2, ?1)",
                 now_text());
  });
}

// The version-1 selection's presets; 0 when there is none (or no table).
std::int64_t presets_in_use(db::Connection& conn) {
  // A selection with just a machine counts as 1, a row with all three columns NULL as 0. A missing
  // table makes the query throw, which also reads as nothing in use.
  try {
    return conn
        .prepare(
            "SELECT count(*) FROM active_triple WHERE machine_preset_id IS NOT NULL OR "
            "process_preset_id IS NOT NULL OR filament_preset_id IS NOT NULL")
        .query_row([](const db::Row& r) { return r.i64(0); });
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

record::Uuid uuid_v5(const record::Uuid& name_space, std::string_view name) {
  // The name space goes in as its 16 raw bytes, not as text; the explicit length keeps zero bytes.
  std::string input(reinterpret_cast<const char*>(name_space.bytes.data()), 16);
  input.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  record::Uuid out;
  std::memcpy(out.bytes.data(), digest, 16);
  // SHA-1 gives 20 bytes, of which 16 are kept. The version goes into the high half of byte 6
  // (0xA7 becomes 0x57) and the variant into the top two bits of byte 8 (0xFF becomes 0xBF).
  out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0F) | 0x50);
  out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3F) | 0x80);
  return out;
}

// Depends on nothing but the machine id, so a conversion repeated after an interrupted swap yields
// the same extruder ids. Changing the suffix or the name space would change them all.
record::Uuid derived_extruder_id(const record::Uuid& machine_id) {
  static const record::Uuid kOidNamespace =
      *record::Uuid::parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  return uuid_v5(kOidNamespace, machine_id.to_string() + "|migrated-extruder-0");
}

std::optional<std::int64_t> schema_version(db::Connection& conn) {
  // No row and no table both give none, which callers treat as "not yet version 2".
  try {
    return conn.prepare("SELECT version FROM schema_meta WHERE id = 1")
        .query_optional([](const db::Row& r) { return r.i64(0); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> newer_store(db::Connection& conn) {
  return db::store_version_refusal(conn);
}

std::optional<std::string> unstamped_store(const fs::path& store, db::Connection& conn) {
  // Any stamp ends the check here; whether its value is acceptable is for newer_store to say.
  if (schema_version(conn)) return std::nullopt;
  // Nothing in use: the conversion does not run, and the stamp 2 is all a fresh store gets
  // (presets of version 2 copied into a new folder included).
  if (presets_in_use(conn) == 0) return std::nullopt;
  // A folder that cannot be read yet is judged by the steps that read it.
  auto user = presets::scan_preset_files(store, std::nullopt, record::PresetSource::User, true);
  if (!user) return std::nullopt;
  for (const auto& p : *user) {
    // A file of a newer form is refused by the loader, in its own words.
    if (p.schema_version == db::kStoreVersion) {
      return fmt::format(
          "no store version is recorded, yet the user's presets are of version {} ({}): this "
          "agent does not know the store's form",
          p.schema_version, p.id.to_string());
    }
  }
  return std::nullopt;
}

// The marker says that a swap was started and the stamp says whether it committed; what is left to
// undo follows from which folders exist.
std::expected<void, ProfileError> recover_interrupted_swap(const fs::path& store,
                                                           const fs::path& state,
                                                           db::Connection& conn) {
  fs::path marker = state / std::string(kSwapMarker);
  if (!present(marker)) return {};
  std::error_code ec;
  if (schema_version(conn) == 2) {
    // The swap committed; only the marker's removal was lost.
    fs::remove(marker, ec);
    return {};
  }
  fs::path backup = side_folder(store, "presets.v1.bak");
  // migrate() moves an older backup away before it writes the marker, so a backup found beside a
  // marker is this swap's version-1 folder. Without one, the store folder still holds version 1
  // and only the marker has to go.
  if (present(backup)) {
    if (present(store)) {
      // The store folder holds a converted copy (both renames done, commit lost): park it as the
      // staging folder, which the next conversion rebuilds anyway.
      fs::path staging = side_folder(store, "presets.v2");
      // A directory cannot be renamed onto one that has content, so a leftover staging folder goes
      // first.
      fs::remove_all(staging, ec);
      if (ec) return std::unexpected(io_error("removing", staging, ec));
      fs::rename(store, staging, ec);
      if (ec) return std::unexpected(io_error("renaming", store, ec));
    }
    fs::rename(backup, store, ec);
    if (ec) return std::unexpected(io_error("restoring", backup, ec));
    base::log::warn("restored presets.v1.bak after an interrupted migration",
                    {{"path", store.string()}});
  }
  // Removed last: after an error above, the marker is still there and the next start tries the
  // recovery again.
  fs::remove(marker, ec);
  return {};
}

// Reads the staging folder back from disk and returns the first mismatch, or none. Each machine
// must have extruder_count 1 and exactly one slot, naming an extruder preset that exists there.
std::optional<std::string> verify_converted(const fs::path& staging,
                                            std::uint32_t expected_machines) {
  auto machines =
      presets::scan_preset_files(staging, record::PresetKind::Machine, std::nullopt, true);
  if (!machines) return "read v2 machines: " + machines.error().text();
  if (machines->size() != expected_machines) {
    return fmt::format("expected {} v2 machines, found {}", expected_machines, machines->size());
  }
  for (const auto& m : *machines) {
    std::string id = m.id.to_string();
    auto count = m.values.find("extruder_count");
    if (count == m.values.end() || !count->second.is_int() ||
        std::get<std::int64_t>(count->second.v) != 1) {
      return "machine " + id + " extruder_count != 1";
    }
    // A machine without extruder_slots keeps this list empty and fails the length check below as
    // "len 0".
    record::SettingValue::List slots;
    if (auto it = m.values.find("extruder_slots"); it != m.values.end()) {
      if (!it->second.is_list()) return "machine " + id + " extruder_slots wrong type";
      slots = std::get<record::SettingValue::List>(it->second.v);
    }
    if (slots.size() != 1) {
      return fmt::format("machine {} extruder_slots len {} != 1", id, slots.size());
    }
    if (!slots[0].is_text()) return "machine " + id + " extruder_slots[0] not a string";
    const auto& text = std::get<std::string>(slots[0].v);
    auto slot_id = record::Uuid::parse(text);
    if (!slot_id) return "bad uuid in extruder_slots: " + text;
    auto extruders =
        presets::scan_preset_files(staging, record::PresetKind::Extruder, std::nullopt, true);
    if (!extruders) return "read extruders: " + extruders.error().text();
    bool found = false;
    for (const auto& e : *extruders) found = found || e.id == *slot_id;
    if (!found) {
      return "autogen extruder " + slot_id->to_string() + " missing on disk for machine " + id;
    }
  }
  return std::nullopt;
}

// Only reads the store; everything is written to the staging folder, which a Converted result
// leaves in place for the caller to rename.
std::expected<ConvertOutcome, ProfileError> convert_presets(const fs::path& store,
                                                            db::Connection& conn) {
  if (auto newer = newer_store(conn)) return Failed{*newer};
  if (schema_version(conn) == 2) return NotNeeded{};
  fs::path staging = side_folder(store, "presets.v2");
  std::error_code ec;
  // Leftovers of an earlier run would be counted by the verification and swapped in with the new
  // files.
  if (present(staging)) {
    fs::remove_all(staging, ec);
    if (ec) return std::unexpected(io_error("removing", staging, ec));
  }
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(io_error("creating", staging, ec));
  if (auto r = presets::create_layout(staging); !r) return std::unexpected(r.error());

  auto machines =
      presets::scan_preset_files(store, record::PresetKind::Machine, std::nullopt, true);
  if (!machines) return std::unexpected(machines.error());
  auto now = record::DateTime::now();
  std::uint32_t count = 0;
  for (const auto& m : *machines) {
    requests::Preset e;
    e.schema_version = 2;
    e.id = derived_extruder_id(m.id);
    e.kind = record::PresetKind::Extruder;
    // Source and vendor follow the machine, so the extruder is filed in the same branch of the
    // folder; derived_from records where it came from.
    e.source = m.source;
    e.vendor_id = m.vendor_id;
    e.display_name = m.display_name + " \xE2\x80\x94 autogen extruder";
    e.version = 1;
    e.bundle_version = m.bundle_version;
    e.derived_from = m.id;
    for (const char* key : kNozzleKeys) {
      if (auto it = m.values.find(key); it != m.values.end()) e.values[key] = it->second;
    }
    e.values["role"] = record::SettingValue("auto");
    e.values["extruder_offset"] = record::SettingValue(
        record::SettingValue::List{record::SettingValue(0.0), record::SettingValue(0.0)});
    e.created_at = now;
    e.updated_at = now;

    // A copy, so that m keeps its nozzle values and the extruder can be filled from it.
    requests::Preset m2 = m;
    for (const char* key : kNozzleKeys) m2.values.erase(key);
    // Overwrites whatever count the machine had: each machine gets one extruder, whose id is the
    // only slot.
    m2.values["extruder_count"] = record::SettingValue(std::int64_t{1});
    m2.values["extruder_slots"] =
        record::SettingValue(record::SettingValue::List{record::SettingValue(e.id.to_string())});
    // Drops every lock of the machine, including those on keys that stay; the new extruder gets
    // none.
    m2.locks.clear();
    m2.schema_version = 2;
    m2.updated_at = now;

    if (auto r = presets::write_json_atomic(staging, m2); !r) return std::unexpected(r.error());
    if (auto r = presets::write_json_atomic(staging, e); !r) return std::unexpected(r.error());
    ++count;
  }
  // The other kinds change only in their version number, and updated_at is not touched. Extruder
  // presets already in the store are carried over too, without adding to the machine count.
  for (auto kind :
       {record::PresetKind::Process, record::PresetKind::Filament, record::PresetKind::Extruder}) {
    auto presets = presets::scan_preset_files(store, kind, std::nullopt, true);
    if (!presets) return std::unexpected(presets.error());
    for (auto& p : *presets) {
      p.schema_version = 2;
      if (auto r = presets::write_json_atomic(staging, p); !r) return std::unexpected(r.error());
    }
  }
  // A failed check removes the staging folder. The error returns above leave it behind, and the
  // next run clears it before starting.
  if (auto reason = verify_converted(staging, count)) {
    fs::remove_all(staging, ec);
    return Failed{*reason};
  }
  return Converted{staging, count};
}

std::expected<MigrateOutcome, ProfileError> migrate(const fs::path& store, const fs::path& state,
                                                    db::Connection& conn) {
  // A newer agent's form is not a version-1 folder: converting it would lose what it added.
  if (auto newer = newer_store(conn)) return Failed{*newer};
  std::error_code ec;
  fs::path backup = side_folder(store, "presets.v1.bak");
  if (!present(store) && present(backup)) {
    fs::rename(backup, store, ec);
    if (ec) return std::unexpected(io_error("restoring", backup, ec));
  }
  if (schema_version(conn) == 2) return NotNeeded{};
  // Must exist before the stamp is written; the version reads above manage without it.
  if (auto made = guarded([&] {
        conn.execute_batch(
            "CREATE TABLE IF NOT EXISTS schema_meta ( id INTEGER PRIMARY KEY CHECK (id = 1), "
            "version INTEGER NOT NULL, migrated_at TEXT NOT NULL )");
      });
      !made) {
    return std::unexpected(made.error());
  }
  // Preset files are left as they are here, even if they are of version 1.
  if (presets_in_use(conn) == 0) {
    if (auto r = stamp_version_2(conn); !r) return std::unexpected(r.error());
    return NotNeeded{};
  }

  auto converted = convert_presets(store, conn);
  if (!converted) return std::unexpected(converted.error());
  if (std::holds_alternative<NotNeeded>(*converted)) return NotNeeded{};
  if (auto* failed = std::get_if<Failed>(&*converted)) return *failed;
  auto staging = std::get<Converted>(*converted);

  // Frees the backup name for the first rename, and has to come before the marker so that recovery
  // cannot mistake an older backup for this swap's.
  if (auto r = keep_aside(backup); !r) return std::unexpected(r.error());

  fs::path marker = state / std::string(kSwapMarker);
  try {
    // Written before any folder moves: from here on, a cut leaves something for the next start to
    // recognise.
    base::write_file_atomic(marker, now_text());
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::io(base::chain_text(e)));
  }
  auto swapped = guarded([&]() -> std::expected<void, ProfileError> {
    // Immediate takes SQLite's write lock at once, so a busy database fails while both folders are
    // still in place.
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    // Stamped before the renames, so a failed write stops the swap early; the stamp takes effect
    // only with the commit below.
    if (auto r = stamp_version_2(conn); !r) return std::unexpected(r.error());
    fs::rename(store, backup, ec);
    if (ec) return std::unexpected(io_error("renaming", store, ec));
    fs::rename(staging.staging, store, ec);
    if (ec) {
      // Put the version-1 folder back so the next start finds things as they were.
      std::error_code back;
      fs::rename(backup, store, back);
      return std::unexpected(io_error("renaming", staging.staging, ec));
    }
    // Last on purpose: a cut before this point leaves the marker without a stamp, which recovery
    // undoes from the backup.
    tx.commit();
    return {};
  });
  // The marker stays after a failure, so the next start checks which folders are there.
  if (!swapped) return std::unexpected(swapped.error());
  // An error is ignored: with the stamp committed, recovery merely deletes a marker that is still
  // there.
  fs::remove(marker, ec);
  base::log::info("presets migrated to version 2",
                  {{"machines", static_cast<std::int64_t>(staging.machines)}});
  return Migrated{store, staging.machines};
}

}  // namespace profile::migration
