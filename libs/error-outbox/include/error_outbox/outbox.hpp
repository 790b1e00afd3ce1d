#pragma once
// The folder queue of error events waiting for upload: one `<event_id>.json` file per event.
// No index, cache or lock: every call works on the folder as it finds it and tolerates files that
// appear or vanish meanwhile, so the reporter, the uploader and the request handlers may each
// hold their own ErrorOutbox on one folder. Failures throw base::Error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "error_outbox/event.hpp"

namespace error_outbox {

struct OutboxEntry {
  std::filesystem::path path;
  ErrorEvent event;
  std::uint64_t size_bytes = 0;
};

struct OutboxLimits {
  std::uint64_t max_total_bytes = 5'242'880;
  std::chrono::nanoseconds max_age = std::chrono::seconds(1'209'600);
};

class ErrorOutbox {
 public:
  // Touches nothing on disk; the folder is made by the first enqueue.
  explicit ErrorOutbox(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // Publishes the event whole (temporary file and rename). An event_id other than 1 to 64 ASCII
  // letters, digits and hyphens fails with "unsafe event_id" and creates nothing.
  std::filesystem::path enqueue(const ErrorEvent& event) const;

  // Every readable event, oldest first (by file name). Files that do not parse are deleted
  // ("error outbox: corrupt entry dropped"); unreadable ones are skipped and kept.
  std::vector<OutboxEntry> list() const;

  // The oldest events that fit one upload: the first whatever its size, then more while the
  // count and the byte total allow; stops at the first that does not fit.
  std::vector<OutboxEntry> take_batch(std::size_t max_events, std::uint64_t max_batch_bytes) const;

  // Deletes the entries' files in order; a file already gone counts as deleted.
  void remove(const std::vector<OutboxEntry>& entries) const;

  // Deletes every listed event; the number deleted.
  std::size_t purge() const;

  // Drops temporaries older than 600 s, then events older than max_age, then the oldest events
  // until the rest fit max_total_bytes. The number of events deleted.
  std::size_t enforce_limits(const OutboxLimits& limits, std::filesystem::file_time_type now) const;

 private:
  std::filesystem::path dir_;
};

// 1 to 64 ASCII letters, digits and hyphens: safe as a file name.
bool is_safe_event_id(std::string_view id);

}  // namespace error_outbox
