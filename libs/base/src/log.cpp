/*
 * Turns log calls into single JSON lines and sends them to standard error, or to a test sink in
 * its place, and also to the ring if one is installed. write() filters first, formats next, then
 * either parks the line in the thread's HeldLines or emits it. Filter and ring sit together in one
 * Config that install() replaces whole, so threads may log while it changes.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/ascii.hpp"
#include "base/log_captures.hpp"
#include "base/log_hold.hpp"
#include "base/utf8.hpp"

namespace base::log {
namespace {

struct Config {
  Filter filter;
  std::shared_ptr<LogCaptures> ring;
};

// Readers take their own shared_ptr, so a Config that is replaced in the middle of a write lives
// on until that write is done with it.
std::atomic<std::shared_ptr<const Config>>& config() {
  static std::atomic<std::shared_ptr<const Config>> instance{std::make_shared<const Config>()};
  return instance;
}

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<Sink> g_sink{nullptr};
std::atomic<void*> g_sink_context{nullptr};
// Held across a call of the test sink and while the sink is replaced, so that a capture being
// torn down never receives a line after set_sink_for_testing has returned.
std::recursive_mutex g_sink_mutex;

// The lines of this thread's live HeldLines, if any.
thread_local std::vector<std::string>* t_held = nullptr;

// Indexed by the numeric value of Level, so the order must match both that enum and the numbers in
// parse_level().
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  // One above error, so no level reaches the threshold and the target falls silent.
  if (lower == "off") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The prefix must end where a path segment ends: "net" matches "net" and "net::http" but not
// "network".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

void append_timestamp(std::string& out) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder. For -1
  // microsecond, secs 0 and frac -1 become -1 and 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 frac);
}

void append_text(std::string& out, std::string_view text) {
  if (text.size() <= kMaxTextBytes) {
    append_json_string(out, text);
  } else {
    // The cut is made before escaping, so it can't split an escape sequence; the escaped text may
    // still be longer than kMaxTextBytes.
    append_json_string(out, excerpt(text, kMaxTextBytes));
  }
}

void append_value(std::string& out, const Field::Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          append_text(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no number for infinity or NaN, so these are written as strings.
          if (std::isfinite(v)) {
            fmt::format_to(std::back_inserter(out), "{}", v);
          } else {
            append_json_string(out, fmt::format("{}", v));
          }
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

void write_stderr(std::string_view line) {
  std::lock_guard lock(stderr_mutex());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // no usable standard error: the line still reaches the ring
    }
    // write() may accept only part of the line; the rest follows under the same lock, so lines
    // from other threads here don't land in between.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Takes text such as "warn,net=debug": threshold 3 in general, 1 for net and what lies below it.
// One malformed part rejects the whole text, while blank parts are skipped.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  filter.directives_.clear();
  bool have_default = false;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    std::string_view part =
        trim_ascii(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                            : comma - start),
                   kAsciiBlank);
    // After the last part, start moves past the end, which is what stops a loop that still runs at
    // start == size.
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a target that is itself called "info" needs the form
      // "info=trace".
      if (auto level = parse_level(part)) {
        filter.directives_.push_back({"", *level});
        have_default = true;
        continue;
      }
      if (!valid_target(part)) return std::nullopt;
      filter.directives_.push_back({std::string(part), 0});  // a bare target: everything from it
      continue;
    }
    std::string_view target = trim_ascii(part.substr(0, eq), kAsciiBlank);
    auto level = parse_level(trim_ascii(part.substr(eq + 1), kAsciiBlank));
    if (!level || !valid_target(target)) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  // Its place at the end of the list doesn't matter: allows() prefers longer prefixes, and this is
  // added only when no other general level was given.
  if (!have_default) filter.directives_.push_back({"", 2});
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    // The longest prefix wins, and >= lets the later of two equal targets win, so "info,debug"
    // acts as "debug".
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  int threshold = best ? best->threshold : 2;
  return static_cast<int>(level) >= threshold;
}

bool enabled(Level level, std::string_view target) {
  return config().load(std::memory_order_acquire)->filter.allows(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        Fields fields) {
  std::string out;
  out.reserve(128 + std::min(message.size(), kMaxTextBytes) + fields.size() * 24);
  out += "{\"timestamp\":\"";
  append_timestamp(out);
  out += "\",\"level\":\"";
  out += kLevelNames[static_cast<int>(level)];
  out += "\",\"fields\":{\"message\":";
  append_text(out, message);
  for (const auto& f : fields) {
    out += ',';
    append_json_string(out, f.key);
    out += ':';
    append_value(out, f.value);
  }
  out += "},\"target\":";
  append_json_string(out, target);
  out += "}\n";
  return out;
}

// One finished line to its destinations: the test sink or standard error, and the ring.
static void emit_log_line(const std::string& line, const std::shared_ptr<const Config>& cfg) {
  if (g_sink.load(std::memory_order_acquire) != nullptr) {
    // The first check spares the usual case the lock. The sink is loaded again under it because it
    // may have been removed meanwhile. The mutex is recursive, so a sink may itself log on the
    // same thread.
    std::lock_guard lock(g_sink_mutex);
    if (auto sink = g_sink.load(std::memory_order_acquire)) {
      sink(line, g_sink_context.load(std::memory_order_acquire));
    } else {
      write_stderr(line);
    }
  } else {
    write_stderr(line);
  }
  // record_line() can write a warning of its own, which comes back through write(), so no lock of
  // this file may be held here.
  if (cfg->ring) cfg->ring->record_line(line);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto cfg = config().load(std::memory_order_acquire);
  if (!cfg->filter.allows(level, target)) return;
  std::string line = format_line(level, target, message, fields);
  // Held lines have already passed the filter and carry the time they were written; write_held()
  // does not filter them again.
  if (t_held) {
    t_held->push_back(std::move(line));
    return;
  }
  emit_log_line(line, cfg);
}

// The pointer belongs to the constructing thread, so take() and the destructor must run on that
// thread too. Lines from other threads are not held.
HeldLines::HeldLines() { t_held = &lines_; }

HeldLines::~HeldLines() {
  if (holding_) write_held(take());
}

std::vector<std::string> HeldLines::take() {
  // Holding ends before the lines are emitted, so a warning raised by the ring meanwhile goes out
  // instead of into this list. Clearing holding_ then keeps the destructor from writing lines the
  // caller has taken.
  if (holding_) t_held = nullptr;
  holding_ = false;
  return std::move(lines_);
}

void write_held(const std::vector<std::string>& lines) {
  auto cfg = config().load(std::memory_order_acquire);
  for (const auto& line : lines) emit_log_line(line, cfg);
}

void install(std::shared_ptr<LogCaptures> ring) {
  const char* env = std::getenv(kFilterVariable);
  install(std::move(ring), env ? std::string_view(env) : std::string_view("info"));
}

void install(std::shared_ptr<LogCaptures> ring, std::string_view filter_directives) {
  auto cfg = std::make_shared<Config>();
  // Directives that fail to parse give a default-built Filter without any report to the caller.
  cfg->filter = Filter::parse(filter_directives).value_or(Filter{});
  cfg->ring = std::move(ring);
  // The Config is complete before it is published and must not be changed afterwards, since other
  // threads read it without a lock.
  config().store(std::move(cfg), std::memory_order_release);
}

void set_sink_for_testing(Sink sink, void* context) {
  std::lock_guard lock(g_sink_mutex);
  // Context and sink change under the lock that emit_log_line() holds while reading them, so a
  // sink is never called with another sink's context.
  g_sink_context.store(context, std::memory_order_release);
  g_sink.store(sink, std::memory_order_release);
}

}  // namespace base::log
