/*
 * Decides where a logged change came from and whether it can still be undone. parse_origin reads
 * the source from the prefix of the reason text, and value_change_origin accepts it only for
 * events that change a value. classify_revert checks the event first, then the preset, the
 * setting, its lock and the earlier value, and answers none when nothing stands in the way.
 */
#include "profile/history/revert_class.hpp"

#include "profile/presets/event_log.hpp"
#include "profile/resolve/setting_value.hpp"
#include "profile/settings/values.hpp"

namespace profile::history {
namespace {

// substr stops at the end of a shorter text, which then compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Upper-case letters are refused, so advice:Rule does not become an origin.
bool is_rule_name(std::string_view rule) {
  if (rule.empty() || rule.size() > 64) return false;
  for (char c : rule) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view origin_name(OriginKind kind) {
  switch (kind) {
    case OriginKind::Revert: return "revert";
    case OriginKind::Restore: return "restore";
    case OriginKind::Detach: return "detach";
    case OriginKind::Advice: return "advice";
  }
  return "revert";
}

// Whatever follows the prefix becomes the ref: revert:01KNOWN gives 01KNOWN. Only advice checks
// that remainder, and a bad rule name gives no origin, leaving the text to be shown as a note.
std::optional<Origin> parse_origin(const std::optional<std::string>& reason) {
  if (!reason) return std::nullopt;
  const std::string_view r = *reason;
  constexpr std::string_view kRevert = "revert:";
  constexpr std::string_view kRestore = "restore-slice:";
  constexpr std::string_view kAdvice = "advice:";
  constexpr std::string_view kDetach = "detached from deleted parent ";
  if (starts_with(r, kRevert))
    return Origin{OriginKind::Revert, std::string(r.substr(kRevert.size()))};
  if (r.size() >= kRestore.size() && starts_with(r, kRestore)) {
    return Origin{OriginKind::Restore, std::string(r.substr(kRestore.size()))};
  }
  if (starts_with(r, kAdvice)) {
    auto rule = r.substr(kAdvice.size());
    if (is_rule_name(rule)) return Origin{OriginKind::Advice, std::string(rule)};
    return std::nullopt;
  }
  if (starts_with(r, kDetach))
    return Origin{OriginKind::Detach, std::string(r.substr(kDetach.size()))};
  return std::nullopt;
}

// The op is checked first because other events may carry free text here, such as the new name in a
// rename.
std::optional<Origin> value_change_origin(const ::profile::history::journal::JournalEntry& row) {
  if (!presets::event_log::is_value_change(row.op, row.key)) return std::nullopt;
  return parse_origin(row.reason);
}

// The names are indexed by the enumerator's number, so their order must match NotRevertible.
std::string_view reason_name(NotRevertible reason) {
  static constexpr std::string_view kNames[] = {
      "not_a_value_change", "system_generated", "preset_gone", "preset_deleted", "system_preset",
      "unknown_key",        "physical_only",    "locked",      "invalid_value"};
  return kNames[static_cast<std::size_t>(reason)];
}

// The first obstacle found is the one reported, so the order of checks is visible to the user. It
// also guards the later steps, which use the key, the preset and the definition found before them.
std::optional<NotRevertible> classify_revert(const ::profile::history::journal::JournalEntry& row,
                                             const presets::PresetMap& presets,
                                             const settings::SettingsSchema& catalog) {
  if (!presets::event_log::is_value_change(row.op, row.key) || !row.key || !row.preset_id) {
    return NotRevertible::NotAValueChange;
  }
  if (auto origin = parse_origin(row.reason); origin && origin->kind == OriginKind::Detach) {
    return NotRevertible::SystemGenerated;
  }
  auto id = record::Uuid::parse(*row.preset_id);
  if (!id) return NotRevertible::PresetGone;
  auto it = presets.find(*id);
  if (it == presets.end()) return NotRevertible::PresetGone;
  if (it->second.deleted_at) return NotRevertible::PresetDeleted;
  if (it->second.source != record::PresetSource::User) return NotRevertible::SystemPreset;
  const settings::SettingDef* def = resolve::find_def(catalog, *row.key);
  if (!def) return NotRevertible::UnknownKey;
  if (def->physical_only) return NotRevertible::PhysicalOnly;
  auto level = presets::effective_lock_level(presets, *id, *row.key);
  // A lock up to UserLocked still allows the revert; a stronger one, or no level at all, refuses
  // it.
  if (!level || *level > record::LockLevel::UserLocked) return NotRevertible::Locked;
  // An event without an earlier value has nothing to validate. Otherwise that value must still
  // convert and satisfy today's definition of the setting.
  if (row.prev_value) {
    auto prev = record::SettingValue::from_value(*row.prev_value);
    if (!prev || !settings::validate_setting_value(*def, *prev)) return NotRevertible::InvalidValue;
  }
  return std::nullopt;
}

}  // namespace profile::history
