#pragma once
// The history reads as units on the store's shared connection, each under one lock of it.
// Failures are thrown as in history_journal.hpp.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "profile/history/history_journal.hpp"
#include "profile/presets/event_log.hpp"

namespace profile::history {

struct HistoryPage {
  ::profile::history::journal::EventPage page;
  // The ts of each event a revert on the page refers to (see event_timestamps).
  std::map<std::string, std::string> ref_times;
};

// A page of events (see list_events) with the times of the events its reverts undid.
HistoryPage list_page(db::SharedDb& db, const ::profile::history::journal::EventsParams& params);

std::vector<::profile::history::journal::JournalEntry> key_timeline(db::SharedDb& db,
                                                                    std::string_view preset_id,
                                                                    std::string_view key);
std::optional<::profile::history::journal::JournalEntry> get_event(db::SharedDb& db,
                                                                   std::string_view id);

// The newest rows of the event log (see presets::event_log::recent).
std::expected<std::vector<presets::EventSummary>, ProfileError> recent_events(db::SharedDb& db,
                                                                              std::uint32_t limit);

}  // namespace profile::history
