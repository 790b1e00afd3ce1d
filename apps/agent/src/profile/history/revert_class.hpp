#pragma once
// Where a value change came from, read from its reason, and whether it can still be reverted.
// Lives beside the store because the history handlers, which sit above it, and the store's own
// history entries both need the same answer.
#include <optional>
#include <string>
#include <string_view>

#include "profile/history/history_journal.hpp"
#include "profile/presets/inheritance.hpp"
#include "profile/settings/settings_schema.hpp"

namespace profile::history {

enum class OriginKind { Revert, Restore, Detach, Advice };
std::string_view origin_name(OriginKind kind);

struct Origin {
  OriginKind kind;
  std::string ref;
};

// "revert:<id>", "restore-slice:<ref>", "advice:<rule>" (1 to 64 of a-z 0-9 _ .) or
// "detached from deleted parent <id>"; anything else has no origin.
std::optional<Origin> parse_origin(const std::optional<std::string>& reason);

// The origin of a value change; none for any other event.
std::optional<Origin> value_change_origin(const ::profile::history::journal::JournalEntry& row);

enum class NotRevertible {
  NotAValueChange,
  SystemGenerated,
  PresetGone,
  PresetDeleted,
  SystemPreset,
  UnknownKey,
  PhysicalOnly,
  Locked,
  InvalidValue
};
std::string_view reason_name(NotRevertible reason);

// None when the event can be reverted.
std::optional<NotRevertible> classify_revert(const ::profile::history::journal::JournalEntry& row,
                                             const presets::PresetMap& presets,
                                             const settings::SettingsSchema& catalog);

}  // namespace profile::history
