#pragma once
// The ring of the agent's most recent log lines. The log writer records every formatted line;
// error reports, feedback and evidence read its tail without touching any file. Named print-log
// captures also append every new line to a file of their own while they are open.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// What `finish` answers about one capture.
struct CaptureReport {
  std::filesystem::path path;
  bool complete = false;  // still recording at the end and flushed to disk
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;
  std::optional<std::string> reason;  // "size_limit", "write_failed" or "flush_failed"
};

class LogCaptures {
 public:
  static constexpr std::size_t kMaxCaptures = 8;
  static constexpr std::uint64_t kMaxCaptureBytes = 67'108'864;
  // The most of one line the ring keeps: a longer one is cut there and ends in an ellipsis. The
  // logger bounds the texts of the lines it makes; this bounds the line whatever it holds.
  static constexpr std::size_t kMaxLineBytes = 16'384;

  // Captures stop writing (reason "write_failed", said once in the log) rather than leave their
  // volume less free space than its reserve: an eighth of the volume, at least 1 MiB and at most
  // 64 MiB. The agent's own files (the database, prefs, the keystore) then still find room, and a
  // start after a stop works.
  static constexpr std::uint64_t kMinReserveBytes = 1ull << 20;
  static constexpr std::uint64_t kMaxReserveBytes = 64ull << 20;
  static std::uint64_t reserve_for(std::uint64_t volume_bytes);

  // A capacity of 0 is taken as 1. The agent uses 200.
  explicit LogCaptures(std::size_t capacity);

  LogCaptures(const LogCaptures&) = delete;
  LogCaptures& operator=(const LogCaptures&) = delete;

  // Records one line; trailing CR/LF are dropped and an empty line is recorded nowhere. The
  // ring keeps at most kMaxLineBytes of it, and its oldest line makes room when it is full;
  // captures take the whole line.
  void record_line(std::string_view line);

  // The last `count` lines (all of them when fewer), oldest first, joined with "\n". Waits for
  // the ring's lock.
  std::string tail(std::size_t count) const;

  // The same, but gives up and answers nothing when another thread holds the lock at this
  // moment: a caller that may itself be logging must never wait on the ring.
  std::optional<std::string> try_tail(std::size_t count) const;

  std::size_t capacity() const { return capacity_; }

  // Starts recording every new line into `path`, which must not exist yet. A name already
  // registered succeeds and changes nothing. Errors: "Too many active print log captures" (8
  // registered) or the text of the failed creation.
  std::expected<void, std::string> start(const std::string& name,
                                         const std::filesystem::path& path);

  // Stops and unregisters the capture, flushing its file to disk. Error: "Print log capture not
  // found".
  std::expected<CaptureReport, std::string> finish(const std::string& name);

  ~LogCaptures();

 private:
  // Tests hold the ring as a writer in the middle of a line does.
  friend class LogCapturesTestPeer;

  struct Capture {
    std::filesystem::path path;
    std::optional<std::string> reason;
    std::uint64_t bytes = 0;
    std::uint64_t events = 0;
    bool active = true;
    int fd = -1;
  };

  static std::string join_last(const std::deque<std::string>& lines, std::size_t count);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  // Taken only after mutex_ is released, never together with it.
  std::mutex captures_mutex_;
  std::map<std::string, Capture> captures_;
  std::atomic<bool> reserve_announced_{false};
};

// The log-tail provider handed to error reporting: the last 200 lines of the ring with e-mail
// addresses, IP addresses and host names scrubbed by `scrub`, or nothing when the ring is busy.
inline constexpr std::size_t kLogTailLines = 200;

}  // namespace base
