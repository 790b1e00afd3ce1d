#include "profile/presets/store_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/ulid.hpp"
#include "profile/guarded.hpp"
#include "profile/presets/preset_files.hpp"

namespace profile::presets {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagedSuffix = ".json.tmp";
constexpr std::size_t kUuidLength = 36;
constexpr std::size_t kUlidLength = 26;

std::expected<std::vector<AppendedEvent>, ProfileError> append_all(
    db::Connection& conn, const EventHmacKey& key, std::span<const ProfileEvent> events,
    const EditClient* call) {
  std::vector<AppendedEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    auto appended = event_log::append(conn, key, e, call);
    if (!appended) return std::unexpected(appended.error());
    out.push_back(std::move(*appended));
  }
  return out;
}

// The staged copy of a change: ID.EVENT.json.tmp beside ID.json, EVENT being the change's last
// event. Its name ties it to the event, so a start after a stop between the commit and the
// rename can tell a committed change (put it in place) from one that never committed.
fs::path staged_path(const fs::path& target, std::string_view event_id) {
  fs::path out = target;
  out.replace_filename(target.stem().string() + "." + std::string(event_id) +
                       std::string(kStagedSuffix));
  return out;
}

std::expected<void, ProfileError> write_staged(const fs::path& path, const Preset& preset) {
  auto text = record::write_text(preset, true);
  if (!text) return std::unexpected(ProfileError::json(text.error().text()));
  try {
    base::AtomicWriteOptions options;
    options.temp_extension = "json.tmp";
    options.replace = false;
    base::write_file_atomic(path, *text, options);
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::io(base::chain_text(e)));
  }
  return {};
}

// Moves the staged file onto its target and makes the rename durable; errno on failure.
int put_in_place(const fs::path& staged, const fs::path& target) {
  if (::rename(staged.c_str(), target.c_str()) != 0) return errno;
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

struct StagedName {
  fs::path path;
  std::string event_id;
};

// The staged files of one folder, oldest event first.
std::vector<StagedName> staged_in(const fs::path& folder) {
  std::vector<StagedName> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != kUuidLength + 1 + kUlidLength + kStagedSuffix.size() ||
        !name.ends_with(kStagedSuffix) || name[kUuidLength] != '.') {
      continue;
    }
    if (!record::Uuid::parse(std::string_view(name).substr(0, kUuidLength))) continue;
    std::string event_id = name.substr(kUuidLength + 1, kUlidLength);
    if (!base::is_ulid(event_id)) continue;
    out.push_back({it->path(), std::move(event_id)});
  }
  std::sort(out.begin(), out.end(),
            [](const StagedName& a, const StagedName& b) { return a.event_id < b.event_id; });
  return out;
}

std::expected<void, ProfileError> finish_staged(db::Connection& conn, const fs::path& root,
                                                const StagedName& staged) {
  auto committed = guarded([&] {
    return conn.prepare_cached("SELECT 1 FROM profile_events WHERE id = ?1")
        .query_optional([](const db::Row& r) { return r.i64(0); }, staged.event_id);
  });
  if (!committed) return std::unexpected(committed.error());
  std::error_code ec;
  if (!*committed) {
    fs::remove(staged.path, ec);
    return {};
  }
  auto next = read_preset_file(staged.path);
  if (!next) {
    base::log::error("staged preset change not readable; left in place",
                     {{"path", staged.path.string()}, {"error", next.error().text()}});
    return {};
  }
  auto target = preset_path(root, next->kind, next->source, next->id, next->vendor_id);
  if (!target) return std::unexpected(target.error());
  if (fs::exists(fs::symlink_status(*target, ec))) {
    // A later change of the same preset reached its file: this one is part of it already.
    auto current = read_preset_file(*target);
    if (current && current->version >= next->version) {
      fs::remove(staged.path, ec);
      return {};
    }
  }
  if (int error = put_in_place(staged.path, *target); error != 0) {
    return std::unexpected(
        ProfileError::io(target->string() + ": " + std::generic_category().message(error)));
  }
  base::log::info("committed preset change put in place at start-up",
                  {{"preset_id", next->id.to_string()}, {"event_id", staged.event_id}});
  return {};
}

}  // namespace

std::string_view kind_name(record::PresetKind kind) {
  switch (kind) {
    case record::PresetKind::Machine: return "Machine";
    case record::PresetKind::Process: return "Process";
    case record::PresetKind::Filament: return "Filament";
    case record::PresetKind::Extruder: return "Extruder";
  }
  return "Machine";
}

std::expected<std::vector<AppendedEvent>, ProfileError> write_change(
    db::Connection& conn, const EventHmacKey& key, const fs::path& root, const PresetWrite& write,
    std::span<const ProfileEvent> events, const EditClient* call, const ChangeRows& rows) {
  const Preset& next = *write.next;
  auto target = preset_path(root, next.kind, next.source, next.id, next.vendor_id);
  if (!target) return std::unexpected(target.error());
  // A folder in the file's place would refuse the rename after the commit: refuse the change
  // while nothing is committed yet.
  {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(*target, ec))) {
      return std::unexpected(ProfileError::io("renaming to " + target->string() + ": " +
                                              std::generic_category().message(EISDIR)));
    }
  }
  std::optional<db::Transaction> tx;
  if (auto begun = guarded([&] { tx.emplace(conn, db::Transaction::Mode::Immediate); }); !begun) {
    return std::unexpected(begun.error());
  }
  auto appended = append_all(conn, key, events, call);
  if (!appended) return appended;  // the transaction rolls back as it goes out of scope
  if (rows) {
    if (auto r = guarded([&] { return rows(conn); }); !r) return std::unexpected(r.error());
  }
  if (appended->empty()) {
    // No event to tie a staged file to: nothing commits, so the file is the whole change.
    if (auto w = write_json_atomic(root, next); !w) return std::unexpected(w.error());
    if (auto c = guarded([&] { tx->commit(); }); !c) return std::unexpected(c.error());
    return appended;
  }
  // The new file waits under its staged name until the events are committed: a refused commit
  // (a full disk, say) then only removes it, and needs no space to put the old file back.
  const fs::path staged = staged_path(*target, appended->back().id);
  if (auto w = write_staged(staged, next); !w) return std::unexpected(w.error());
  if (auto c = guarded([&] { tx->commit(); }); !c) {
    std::error_code ec;
    fs::remove(staged, ec);
    return std::unexpected(c.error());
  }
  if (int error = put_in_place(staged, *target); error != 0) {
    // The change is committed and its file kept under the staged name; the next start puts it
    // in place. Answering a failure now would have a change the caller was told failed appear.
    base::log::error("committed preset change not put in place; the next start completes it",
                     {{"preset_id", next.id.to_string()},
                      {"path", target->string()},
                      {"error", std::generic_category().message(error)}});
  }
  return appended;
}

std::expected<void, ProfileError> finish_staged_changes(db::Connection& conn,
                                                        const fs::path& root) {
  std::vector<fs::path> folders;
  for (auto kind : {record::PresetKind::Machine, record::PresetKind::Process,
                    record::PresetKind::Filament, record::PresetKind::Extruder}) {
    folders.push_back(root / "user" / kind_folder(kind));
  }
  std::error_code ec;
  for (fs::directory_iterator it(root / "system", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
    for (auto kind : {record::PresetKind::Machine, record::PresetKind::Process,
                      record::PresetKind::Filament, record::PresetKind::Extruder}) {
      folders.push_back(it->path() / kind_folder(kind));
    }
  }
  for (const auto& folder : folders) {
    for (const auto& staged : staged_in(folder)) {
      if (auto r = finish_staged(conn, root, staged); !r) return r;
    }
  }
  return {};
}

std::expected<std::vector<AppendedEvent>, ProfileError> append_events(
    db::Connection& conn, const EventHmacKey& key, std::span<const ProfileEvent> events,
    const EditClient* call) {
  return guarded([&] {
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    auto appended = append_all(conn, key, events, call);
    if (!appended) return appended;
    tx.commit();
    return appended;
  });
}

}  // namespace profile::presets
