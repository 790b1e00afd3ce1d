/*
 * Runs each history read on the shared connection under a single lock. Only list_page issues a
 * second query; elsewhere the temporary lock guard lives until the full expression ends, so it
 * covers the whole call.
 */
#include "profile/history/units.hpp"

#include "profile/history/revert_class.hpp"

namespace profile::history {

HistoryPage list_page(db::SharedDb& db, const journal::EventsParams& params) {
  // Held until return, so no other user of the connection can write between reading the page and
  // its times.
  auto conn = db.lock();
  HistoryPage out;
  out.page = journal::list_events(conn.get(), params);
  std::vector<std::string> refs;
  for (const auto& row : out.page.events) {
    auto origin = value_change_origin(row);
    if (origin && origin->kind == OriginKind::Revert) refs.push_back(origin->ref);
  }
  out.ref_times = journal::event_timestamps(conn.get(), refs);
  return out;
}

std::vector<journal::JournalEntry> key_timeline(db::SharedDb& db, std::string_view preset_id,
                                                std::string_view key) {
  return journal::key_timeline(*db.lock(), preset_id, key);
}

std::optional<journal::JournalEntry> get_event(db::SharedDb& db, std::string_view id) {
  return journal::get_event(*db.lock(), id);
}

std::expected<std::vector<presets::EventSummary>, ProfileError> recent_events(db::SharedDb& db,
                                                                              std::uint32_t limit) {
  return presets::event_log::recent(*db.lock(), limit);
}

}  // namespace profile::history
