/*
 * Stores error events as one JSON file each in a folder and gives them back in name order. enqueue
 * writes a file atomically under the event id; list, the base of take_batch, purge and
 * enforce_limits, reads the folder, sorts and parses. Taking a batch deletes nothing: the caller
 * passes the entries to remove once it is done with them. No state is kept between calls beyond
 * the folder, so an entry that vanishes in the meantime is passed over or counts as removed.
 */
#include "error_outbox/outbox.hpp"

#include <algorithm>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"

namespace error_outbox {
namespace {

namespace fs = std::filesystem;

inline const base::log::Logger kLog{"vantrel_error_outbox::outbox"};

// An event's stack and log are capped at 48 KiB together; an entry larger than the whole outbox
// may hold is no entry the reporter wrote.
constexpr std::uint64_t kEntryReadLimit = 8ull << 20;
constexpr auto kStaleTemporary = std::chrono::seconds(600);

// The age of a file at `now`; nothing when it cannot be read or lies in the future.
std::optional<fs::file_time_type::duration> age_of(const fs::path& path, fs::file_time_type now) {
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  // A time in the future gives no age, and enforce_limits then keeps the file.
  if (ec || written > now) return std::nullopt;
  return now - written;
}

// Entries of the folder the walk delivers; nothing when the folder does not exist.
std::vector<fs::path> walk(const fs::path& dir, bool throw_on_error) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || !throw_on_error) return out;
    throw base::system_error("reading " + dir.string(), ec);
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

void remove_one(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw base::system_error("removing " + path.string(), ec);
  }
}

}  // namespace

// With no dot or slash allowed, the id cannot leave the folder or change the extension when
// enqueue turns it into a file name.
bool is_safe_event_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

fs::path ErrorOutbox::enqueue(const ErrorEvent& event) const {
  if (!is_safe_event_id(event.event_id)) throw base::Error("unsafe event_id");
  fs::path target = dir_ / (event.event_id + ".json");
  base::AtomicWriteOptions options;
  // `<id>.<unique>.json.tmp`: still a "json" name under ".tmp", which enforce_limits sweeps.
  options.temp_extension = "json.tmp";
  // Queueing an id that is already there replaces its file.
  base::write_file_atomic(target, to_file_text(event), options);
  return target;
}

std::vector<OutboxEntry> ErrorOutbox::list() const {
  std::vector<fs::path> paths;
  for (auto& p : walk(dir_, true)) {
    if (p.extension() == ".json") paths.push_back(std::move(p));
  }
  // Order comes from the names alone, so oldest first holds for ids that sort by time, as the
  // version 7 ones do.
  std::stable_sort(paths.begin(), paths.end());
  std::vector<OutboxEntry> entries;
  for (auto& path : paths) {
    std::string bytes;
    try {
      bytes = base::read_regular_file(path, kEntryReadLimit);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::no_such_file_or_directory) continue;
      kLog.warn("error outbox: unreadable entry skipped",
                {{"error", path.string() + ": " + e.code().message()}});
      continue;
    }
    auto event = from_file_text(bytes);
    if (!event) {
      kLog.warn("error outbox: corrupt entry dropped", {{"error", event.error()}});
      std::error_code ignored;
      fs::remove(path, ignored);
      continue;
    }
    entries.push_back(OutboxEntry{std::move(path), std::move(*event), bytes.size()});
  }
  return entries;
}

std::vector<OutboxEntry> ErrorOutbox::take_batch(std::size_t max_events,
                                                 std::uint64_t max_batch_bytes) const {
  auto entries = list();
  std::vector<OutboxEntry> batch;
  // A zero max_events must be caught here, since the loop below takes the first entry without
  // checking either limit.
  if (entries.empty() || max_events == 0) return batch;
  std::uint64_t total = 0;
  for (auto& entry : entries) {
    // The first entry goes in even when it alone exceeds max_batch_bytes; otherwise it would block
    // the queue. The loop stops at the first later entry that does not fit, even if a smaller one
    // follows, so the order is kept.
    if (!batch.empty()) {
      if (batch.size() >= max_events) break;
      if (total + entry.size_bytes > max_batch_bytes) break;
    }
    total += entry.size_bytes;
    batch.push_back(std::move(entry));
  }
  return batch;
}

void ErrorOutbox::remove(const std::vector<OutboxEntry>& entries) const {
  for (const auto& entry : entries) remove_one(entry.path);
}

std::size_t ErrorOutbox::purge() const {
  auto entries = list();
  remove(entries);
  return entries.size();
}

std::size_t ErrorOutbox::enforce_limits(const OutboxLimits& limits, fs::file_time_type now) const {
  for (const auto& p : walk(dir_, false)) {
    // `x.json.tmp` has extension .tmp and a stem ending in .json, so it is swept; a plain `x.tmp`
    // is left alone.
    if (p.extension() != ".tmp" || p.stem().extension() != ".json") continue;
    auto age = age_of(p, now);
    if (age && *age > kStaleTemporary) {
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  }
  auto entries = list();
  std::vector<OutboxEntry> expired, kept;
  for (auto& entry : entries) {
    auto age = age_of(entry.path, now);
    if (age && *age > limits.max_age) {
      expired.push_back(std::move(entry));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  std::uint64_t sum = 0;
  for (const auto& entry : kept) sum += entry.size_bytes;
  std::uint64_t excess = sum > limits.max_total_bytes ? sum - limits.max_total_bytes : 0;
  std::vector<OutboxEntry> over_budget;
  for (auto& entry : kept) {
    if (excess == 0) break;
    // Entries are dropped whole from the oldest on. With three of 300 bytes and a limit of 700,
    // excess is 200; the first takes it to 0 and 600 bytes stay. std::min keeps the unsigned value
    // from wrapping.
    excess -= std::min(excess, entry.size_bytes);
    over_budget.push_back(std::move(entry));
  }
  remove(expired);
  remove(over_budget);
  std::size_t removed = expired.size() + over_budget.size();
  if (removed > 0) {
    kLog.warn("error outbox over its limits; oldest events dropped", {{"removed", removed}});
  }
  return removed;
}

}  // namespace error_outbox
