// Filament profiles in and out: the import of another slicer's profile file and the export of a
// filament preset as a document.
#include <filesystem>
#include <map>
#include <system_error>

#include <unicode/uchar.h>

#include "base/caller_files.hpp"
#include "base/utf8.hpp"
#include "dispatch/caller_files.hpp"
#include "dispatch/edit_client.hpp"
#include "dispatch/profile_rpc.hpp"
#include "dispatch/profiles/foreign_filament.hpp"
#include "dispatch/profiles/preset.hpp"
#include "dispatch/profiles/preset_refusals.hpp"
#include "dispatch/profiles/profile_file.hpp"
#include "dispatch/result_mapping.hpp"
#include "profile/presets/lineage.hpp"
#include "profile/store/store.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"

namespace dispatch::profiles::preset {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::DispatchResult;
using server::RpcError;

// Profile files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxProfileBytes = 4u << 20;
// Counted in code points, not bytes: 120 Cyrillic letters pass whole although they take 240 bytes
// in UTF-8. The extension and a possible leading underscore come on top.
constexpr std::size_t kMaxExportNameCharacters = 120;

// Reads the whole text, or gives the refusal to send. An unsuitable path, a file that will not
// open and an oversized file are the caller's errors; a read that fails after opening is an
// internal one.
std::expected<std::string, RpcError> read_profile_file(const std::string& path_text) {
  const fs::path path(path_text);
  if (path_text.empty() || !path.is_absolute()) {
    return std::unexpected(RpcError::invalid_params("path must be an absolute file path"));
  }
  // Held in an optional so that the file can be opened inside the try and still be used after it.
  std::optional<base::CallerFile> file;
  try {
    file.emplace(base::CallerFile::open(path));
  } catch (const base::CallerFileError& e) {
    // This case keeps the exception's own message. Other open failures get one common text with an
    // excerpt of the path.
    if (e.code() == base::not_a_regular_file())
      return std::unexpected(RpcError::invalid_params(e.what()));
    return std::unexpected(
        RpcError::invalid_params("not a readable file: " + base::excerpt(path_text)));
  }
  // A file of exactly 4 MiB (4 x 1048576 bytes) still passes.
  if (file->size() > kMaxProfileBytes) {
    return std::unexpected(
        RpcError::invalid_params("profile file too large: " + base::excerpt(path_text)));
  }
  try {
    // The limit is given again because the file may grow after its size was checked; the read
    // stays bounded either way.
    return file->read_head(kMaxProfileBytes);
  } catch (const base::CallerFileError& e) {
    return std::unexpected(
        RpcError::internal("read " + base::excerpt(path_text) + ": " + e.code().message()));
  }
}

// A blank name counts as none: "/tmp/PLA Basic.json" without a usable "name" setting becomes "PLA
// Basic".
std::string profile_name(const std::map<std::string, std::string>& settings, const fs::path& path) {
  if (auto it = settings.find("name"); it != settings.end()) {
    auto name = base::trim_white_space(it->second);
    if (!name.empty()) return std::string(name);
  }
  return path.stem().string();
}

// Also true for empty text. Letters of any script count, not just ASCII, because the test is made
// on whole code points.
bool no_letter_or_digit(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (u_isalnum(static_cast<UChar32>(base::next_code_point(text, i)))) return false;
  }
  return true;
}

// Strips dots and white space from both ends and leaves inner ones, so " ..PLA 1.75. " becomes
// "PLA 1.75". The result is a view into the argument and must not outlive it.
std::string_view trim_name(std::string_view s) {
  auto drop = [](char32_t c) { return c == U'.' || base::is_white_space(c); };
  // Leading.
  while (!s.empty()) {
    std::size_t i = 0;
    const char32_t c = base::next_code_point(s, i);
    if (!drop(c)) break;
    s.remove_prefix(i);
  }
  // Trailing: step back to the start of the last code point.
  while (!s.empty()) {
    // UTF-8 continuation bytes have the form 10xxxxxx, which is what the mask tests. For the bytes
    // C2 A0, start moves from A0 back to C2, so the character is decoded and removed whole.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    const char32_t c = base::next_code_point(s, i);
    if (!drop(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

// Replaces forbidden characters, trims, shortens, then guards against names with no letters and
// against device names. For example "PETG: fast/slow." turns into "PETG_ fast_slow.json".
std::string export_file_name(const std::string& display_name) {
  std::string replaced;
  std::size_t i = 0;
  while (i < display_name.size()) {
    const std::size_t start = i;
    const char32_t c = base::next_code_point(display_name, i);
    // Covers the control characters below the space, DEL, and the range 0x80 to 0x9F.
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool reserved = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
                          c == U'>' || c == U'?' || c == U'\\' || c == U'|';
    if (control || reserved) {
      replaced += '_';
    } else {
      // Copies the original bytes of the character, so nothing is encoded anew.
      replaced.append(display_name, start, i - start);
    }
  }
  // A view into replaced, which must not change from here on.
  std::string_view name = trim_name(replaced);
  std::size_t cut = 0;
  // Advances one code point per turn, so the cut never lands inside a multi-byte character.
  for (std::size_t n = 0; n < kMaxExportNameCharacters && cut < name.size(); ++n) {
    base::next_code_point(name, cut);
  }
  // Trimmed again because the cut can leave a space or dot at the new end.
  name = trim_name(name.substr(0, cut));
  // A name such as "***" has become "___" by now and says nothing, so a fixed word takes its
  // place.
  std::string out = no_letter_or_digit(name) ? "filament" : std::string(name);

  // Windows reserves device names even when an extension follows, so just the part before the
  // first dot is compared: "con.v2" gives the stem "con" and ends as "_con.v2.json".
  std::string_view stem(out);
  stem = stem.substr(0, stem.find('.'));
  // Shortens the compared stem alone, so "NUL .x" is caught too; the name in out keeps its space.
  while (!stem.empty() && base::is_white_space(static_cast<unsigned char>(stem.back()))) {
    stem.remove_suffix(1);
  }
  static constexpr std::string_view kReserved[] = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (auto r : kReserved) {
    if (base::ascii_iequals(stem, r)) return "_" + out + ".json";
  }
  return out + ".json";
}

void clear_changed_catalog_keys(const json& previous, json& next) {
  if (!previous.is_array() || !next.is_array()) return;
  // Elements past the shorter array have no counterpart and are left alone: with two previous and
  // three next elements, the third keeps its catalog_key.
  const std::size_t n = std::min(previous.size(), next.size());
  // An absent field reads as null, so leaving out a vendor and sending it as null count as no
  // change.
  auto field = [](const json& e, const char* name) {
    if (!e.is_object()) return json();
    auto it = e.find(name);
    return it == e.end() ? json() : *it;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (field(previous[i], "material") == field(next[i], "material") &&
        field(previous[i], "vendor") == field(next[i], "vendor")) {
      continue;
    }
    if (next[i].is_object()) next[i]["catalog_key"] = nullptr;
  }
}

DispatchResult import_external(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  const auto p = read_members<requests::PresetImportParams>(params);
  auto format = requests::required(p.source_format, [](const requests::Lack&) {
    return internal_failure("invalid source_format");
  });
  if (!format) return std::unexpected(format.error());
  auto kind = requests::required(
      p.kind, [](const requests::Lack&) { return internal_failure("invalid kind"); });
  if (!kind) return std::unexpected(kind.error());
  // The kind has to be sent even though a single one is accepted.
  if (*kind != record::PresetKind::Filament) {
    return std::unexpected(RpcError::internal("only filament profiles can be imported, got " +
                                              std::string(record::enum_text(*kind))));
  }
  auto path = requests::required(p.path, missing("path"));
  if (!path) return std::unexpected(path.error());
  if (auto refused = refuse_unusable_path("path", *path))
    return std::unexpected(std::move(*refused));
  // A null base_id is allowed and reaches the store as an empty base.
  auto base = requests::uuid_or_null(p.base_id, missing("base_id"), not_a_preset_id("base_id"));
  if (!base) return std::unexpected(base.error());
  auto text = read_profile_file(*path);
  if (!text) return std::unexpected(text.error());
  std::map<std::string, std::string> settings;
  if (*format == record::ExternalFormat::Orca) {
    auto read = foreign::read_json_profile(*text);
    if (!read) return std::unexpected(read.error());
    settings = std::move(*read);
  } else {
    // This reader has no error result; a text it gets nothing useful from is refused further down,
    // when no setting is accepted.
    settings = foreign::read_ini_profile(*text);
  }
  std::string name = profile_name(settings, fs::path(*path));
  // A given name wins over the one from the file and is used as sent, while a blank one is passed
  // over.
  if (const std::string* given = p.display_name.get();
      given && !base::trim_white_space(*given).empty()) {
    name = *given;
  }

  auto& store = *state.presets;
  // Sorts the file's settings into accepted, rejected and unmapped. The first group goes to the
  // store, the other two go into the reply.
  const auto mapping =
      foreign::map_foreign_filament_profile(*format, settings, store.settings_schema());
  // Refused before the store is asked to create anything. The counts show the caller whether the
  // settings were recognized but unusable or not known at all.
  if (mapping.accepted.empty()) {
    return std::unexpected(from_profile_error(profile::ProfileError::import_rejected(
        "nothing in the file can become a filament setting (" +
        std::to_string(mapping.rejected.size()) + " rejected, " +
        std::to_string(mapping.unmapped.size()) + " unknown)")));
  }
  profile::store::FilamentImportRequest request;
  request.display_name = name;
  request.base = *base;
  request.op = *format == record::ExternalFormat::Orca
                   ? profile::presets::ProfileEventOp::ImportOrca
                   : profile::presets::ProfileEventOp::ImportPrusa;
  for (const auto& a : mapping.accepted) {
    request.entries.push_back({a.key, a.source_key, a.text, a.value});
  }
  auto imported = store.import_filament_file(request, edit_client(call));
  if (!imported) return std::unexpected(from_profile_error(imported.error()));
  auto preset = store.get(imported->id);
  if (!preset) return std::unexpected(from_profile_error(preset.error()));

  // Rejections come from two places: the mapper's, with their own codes, and the store's notes,
  // reported as Locked. A setting the mapper accepted can therefore still end up in this list.
  json rejected = json::array();
  for (const auto& r : mapping.rejected) {
    rejected.push_back(
        record::write_rejected_value({r.key, r.source_key, r.text, r.code, r.reason}));
  }
  for (const auto& note : imported->notes) {
    rejected.push_back(record::write_rejected_value(
        {note.key, note.source_key, note.detail, record::RejectReason::Locked, note.message}));
  }
  send_preset_event(state.events, profile::store::PresetEvent{profile::store::PresetCreated{
                                      profile::store::preset_to_dto(*preset)}});
  // mapped_count is the store's figure, not the size of the accepted list.
  return json{{"preset", record::to_value(profile::store::preset_to_dto(*preset))},
              {"mapped_count", imported->imported},
              {"unmapped_count", mapping.unmapped.size()},
              {"unmapped", mapping.unmapped},
              {"rejected", std::move(rejected)}};
}

DispatchResult export_user(const Call& call) {
  core::AgentState& state = *call.state;
  const json& params = call.params;
  const auto p = read_members<requests::PresetIdMember>(params);
  auto id = requests::uuid(p.id, missing("id"), not_a_preset_id("id"));
  if (!id) return std::unexpected(id.error());
  auto& store = *state.presets;
  // One snapshot serves both the lookup and the chain resolution below, so all exported values
  // come from the same state.
  const auto presets = store.presets_snapshot();
  auto it = presets.find(*id);
  if (it == presets.end()) {
    return std::unexpected(from_profile_error(profile::ProfileError::preset_not_found(*id)));
  }
  const auto& preset = it->second;
  // Deleted presets can still be in the snapshot, so finding the id is not enough.
  if (preset.deleted_at) {
    return std::unexpected(from_profile_error(profile::ProfileError::preset_deleted(*id)));
  }
  if (preset.kind != record::PresetKind::Filament) {
    return std::unexpected(from_profile_error(
        profile::ProfileError::invalid_scope("only filament profiles can be exported, got " +
                                             std::string(record::enum_text(preset.kind)))));
  }
  json doc = json::object();
  const auto catalog = store.settings_schema();
  for (const auto& def : catalog.defs) {
    if (def.scope != record::SettingScope::Filament) continue;
    // The User source is asked first and System only if that gave nothing; the first hit ends the
    // search. A setting found in neither is left out of the document.
    for (auto source : {record::PresetSource::User, record::PresetSource::System}) {
      auto found = profile::presets::resolve_value(presets, *id, def.key, source);
      if (found && *found) {
        doc[def.key] = (*found)->value.to_value();
        break;
      }
    }
  }
  // Written after the settings, so these four members win over a setting with the same key.
  doc["name"] = preset.display_name;
  doc["type"] = "filament";
  doc["from"] = "Vantrel Ruridu";
  doc["version"] = state.agent_version;
  // The document travels as text with a suggested file name; nothing is written to disk here.
  return json{{"json", record::to_indented(doc)},
              {"filename", export_file_name(preset.display_name)}};
}

}  // namespace dispatch::profiles::preset
