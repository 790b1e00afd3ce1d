#pragma once
// The agent's structured logger: one JSON object per event on standard error, in the order
// timestamp, level, fields (message first, then the named fields), target. Every line is also
// recorded in the log ring (base::LogCaptures) once one is installed.
//
// The level filter comes from VANTREL_AGENT_LOG: comma-separated directives, each a level
// ("debug") or a target prefix with a level ("vantrel_revazi_agent::server=trace"). Unset or
// unparsable: "info". Never pass a secret as a field.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {
class LogCaptures;
}

namespace base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The default target of events logged without one.
inline constexpr std::string_view kDefaultTarget = "vantrel_revazi_agent";

// One named field of an event. Texts are borrowed for the duration of the logging call only.
struct Field {
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  std::string_view key;
  Value value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Field(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Field(std::string_view k, I v) : key(k), value(static_cast<std::uint64_t>(v)) {}
};

using Fields = std::initializer_list<Field>;

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target = kDefaultTarget);

// Writes one event (if the filter lets it through).
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view message, Fields fields = {}) {
  write(Level::Trace, kDefaultTarget, message, fields);
}
inline void debug(std::string_view message, Fields fields = {}) {
  write(Level::Debug, kDefaultTarget, message, fields);
}
inline void info(std::string_view message, Fields fields = {}) {
  write(Level::Info, kDefaultTarget, message, fields);
}
inline void warn(std::string_view message, Fields fields = {}) {
  write(Level::Warn, kDefaultTarget, message, fields);
}
inline void error(std::string_view message, Fields fields = {}) {
  write(Level::Error, kDefaultTarget, message, fields);
}

// A module's logger: the same calls with the module's own target, e.g.
//   inline const base::log::Logger kLog{"vantrel_revazi_agent::server"};
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}
  void trace(std::string_view m, Fields f = {}) const { write(Level::Trace, target_, m, f); }
  void debug(std::string_view m, Fields f = {}) const { write(Level::Debug, target_, m, f); }
  void info(std::string_view m, Fields f = {}) const { write(Level::Info, target_, m, f); }
  void warn(std::string_view m, Fields f = {}) const { write(Level::Warn, target_, m, f); }
  void error(std::string_view m, Fields f = {}) const { write(Level::Error, target_, m, f); }
  std::string_view target() const { return target_; }

 private:
  std::string_view target_;
};

// A level filter made of directives: "info", "debug,vantrel_revazi_agent::server=trace".
// The most specific matching target directive wins; targets match by module prefix.
class Filter {
 public:
  Filter() = default;  // "info"
  // Nothing when a directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int threshold;       // events at this level or above pass (0 trace .. 4 error, 5 off)
  };
  std::vector<Directive> directives_{Directive{"", 2}};
};

// Process set-up, done once by main before anything logs: the filter (from the environment
// unless given) and the ring every line is mirrored into (may be null).
void install(std::shared_ptr<LogCaptures> ring);
void install(std::shared_ptr<LogCaptures> ring, std::string_view filter_directives);

// The name of the environment variable holding the filter directives.
inline constexpr const char* kFilterVariable = "VANTREL_AGENT_LOG";

// Where lines go besides the ring; tests swap standard error for a buffer. Null restores stderr.
using Sink = void (*)(std::string_view line, void* context);
void set_sink_for_testing(Sink sink, void* context);

// The most of one text (the message, a text field) an event writes: a longer one is cut there
// and ends in an ellipsis, so a value a caller sent can make no line megabytes long.
inline constexpr std::size_t kMaxTextBytes = 2048;

// Formats one event as the JSON line (with its newline) without writing it.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        Fields fields);

}  // namespace base::log
