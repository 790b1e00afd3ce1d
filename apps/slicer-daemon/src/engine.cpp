/*
 * Runs the external slicing engine as a child process and turns its exit status, log and output
 * file into a result or an error text. The engine's help output is parsed into option names and
 * descriptions, and the names can be cached on disk until the executable changes. A slice blocks
 * the calling thread until the engine ends; meanwhile its pid sits in a shared atomic, through
 * which another thread can kill it. Two helpers stand apart from the run: one probes a folder for
 * a full volume, the other counts the layers of a finished G-code file.
 */
#include "engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "platform/child_process.hpp"

namespace slicer_daemon {
namespace {

namespace fs = std::filesystem;

// Zero when no engine is being waited for. run_engine sets it after the start and clears it after
// the wait; kill_running_engine reads it.
std::atomic<pid_t> g_engine_pid{0};

// Reads the whole file and then keeps its end, so the first line returned may be cut. A file that
// cannot be opened gives an empty text.
std::string read_tail(const fs::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() > max_bytes) all = all.substr(all.size() - max_bytes);
  return all;
}

}  // namespace

fs::path engine_path() {
  const char* env = std::getenv("VANTREL_SLICER_ENGINE");
  // A relative path or an empty value is ignored and the default is used.
  if (env != nullptr && env[0] == '/') return env;
  return "/usr/bin/prusa-slicer";
}

std::map<std::string, std::string> engine_option_help(const fs::path& engine) {
  std::map<std::string, std::string> help;
  // A file with no name anywhere: a daemon killed while the engine writes leaves nothing behind.
  const int fd = ::memfd_create("vantrel-engine-help", MFD_CLOEXEC);
  if (fd < 0) return help;
  auto status = platform::run_child({.argv = {engine.string(), "--help-fff"},
                                     .out = platform::ChildStream::descriptor(fd),
                                     .err = platform::ChildStream::null()});
  (void)status;  // A failed start leaves the file empty: no options known.
  std::string text;
  // The child wrote through the same open file, so the offset stands at the end of its output;
  // without going back, the read would find nothing.
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> current;  // the names of the option being read
  while (std::getline(in, line)) {
    if (line.rfind(" --", 0) == 0) {
      // " --after-layer-gcode ABCD, --layer-gcode ABCD   description": every name before the
      // description's gap.
      current.clear();
      // The search starts behind the " --", and the first double space ends the names. In the
      // example above, head holds both names with their ABCD, giving after_layer_gcode and
      // layer_gcode: dashes become underscores, and a space or comma ends a name. Without a gap
      // the whole line is names and the description starts empty.
      auto gap = line.find("  ", 3);
      std::string head = line.substr(0, gap);
      for (auto at = head.find("--"); at != std::string::npos; at = head.find("--", at)) {
        std::string name;
        for (at += 2; at < head.size() && head[at] != ' ' && head[at] != ','; ++at) {
          name += head[at] == '-' ? '_' : head[at];
        }
        if (!name.empty()) current.push_back(name);
      }
      auto from = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
      std::string text = from == std::string::npos ? "" : line.substr(from);
      for (const auto& n : current) help[n] = text;
    } else if (!current.empty() && line.rfind("    ", 0) == 0) {
      // An indented line continues the description of every name in `current`, joined by one
      // space. Lines of another shape, blank ones included, end the option.
      auto from = line.find_first_not_of(' ');
      if (from == std::string::npos) continue;
      std::string text = line.substr(from);
      for (const auto& n : current) help[n] += (help[n].empty() ? "" : " ") + text;
    } else {
      current.clear();
    }
  }
  return help;
}

std::set<std::string> engine_option_names(const fs::path& engine) {
  std::set<std::string> names;
  for (const auto& [name, text] : engine_option_help(engine)) names.insert(name);
  return names;
}

std::set<std::string> cached_engine_option_names(const fs::path& engine,
                                                 const fs::path& cache_dir) {
  struct stat st {};
  // Without the file's time and size no stamp can be made, so the engine is asked directly and
  // nothing is cached.
  if (::stat(engine.c_str(), &st) != 0) return engine_option_names(engine);
  // Path, modification time and size together stand for one state of the engine. An update changes
  // the stamp, and the old list no longer matches.
  const std::string stamp = fmt::format("{}\t{}.{}\t{}", engine.string(), st.st_mtim.tv_sec,
                                        st.st_mtim.tv_nsec, st.st_size);
  const fs::path cache = cache_dir / "engine-options.txt";
  {
    std::ifstream in(cache);
    std::string line;
    // The first line must equal the stamp; the names follow, one per line. A file with the stamp
    // but no names counts as a miss.
    if (std::getline(in, line) && line == stamp) {
      std::set<std::string> names;
      while (std::getline(in, line)) {
        if (!line.empty()) names.insert(line);
      }
      if (!names.empty()) return names;
    }
  }
  auto names = engine_option_names(engine);
  // An empty list, as after a failed start, is not stored, so the next call asks the engine again.
  if (!names.empty()) {
    std::string text = stamp + "\n";
    for (const auto& n : names) text += n + "\n";
    try {
      base::write_file_atomic(cache, text);
    } catch (const std::exception&) {
      // Only the next slice's time depends on it.
    }
  }
  return names;
}

std::expected<EngineResult, std::string> run_engine(const fs::path& engine, const EngineRun& run) {
  fs::path log = run.data_dir / "engine.log";
  // Emptied on each run, so the messages read below come from this run. Both output streams of the
  // engine go into it.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot write {}: {}", log.string(), std::strerror(errno)));
  std::vector<std::string> args = {engine.string(),
                                   "--loglevel",
                                   "1",
                                   "--datadir",
                                   run.data_dir.string(),
                                   "--export-gcode",
                                   "--load",
                                   run.ini.string(),
                                   "--center",
                                   fmt::format("{},{}", run.center_x, run.center_y),
                                   "--output",
                                   run.output.string()};
  for (const auto& m : run.models) args.push_back(m);
  // The engine stays in the daemon's process group: ending the group ends both.
  auto spawned = platform::start_child({.argv = args,
                                        .in = platform::ChildStream::null(),
                                        .out = platform::ChildStream::descriptor(fd),
                                        .err = platform::ChildStream::descriptor(fd)});
  ::close(fd);
  if (!spawned) {
    return std::unexpected(
        fmt::format("cannot start the slicing engine {}: {}", args[0], spawned.error().message()));
  }
  const pid_t pid = *spawned;
  g_engine_pid = pid;
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  struct rusage usage {};
  // wait4 also reports the resources used, from which the peak memory is taken. A signal may
  // interrupt the wait, which then starts again; any other error means the child can no longer be
  // waited for.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      g_engine_pid = 0;
      return std::unexpected(std::string("lost the slicing engine"));
    }
  }
  g_engine_pid = 0;
  // At most the last 1 MiB of the log is examined.
  std::string text = read_tail(log, 1 << 20);
  EngineResult result;
  result.peak_rss_kib = usage.ru_maxrss;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> messages;
  while (std::getline(lines, line)) {
    // Substitution lines: <tab>key = "k"<tab> loaded = "v<tab>substituted = "w"
    auto k = line.find("key = \"");
    auto l = line.find("loaded = \"");
    auto s = line.find("substituted = \"");
    if (k != std::string::npos && l != std::string::npos && s != std::string::npos) {
      // `skip` is the length of the label: 7 for `key = "`, 10 for `loaded = "` and 15 for
      // `substituted = "`. The value ends at a quote or a tab, since the loaded one has no closing
      // quote.
      auto field = [&](std::size_t at, std::size_t skip) {
        std::string v = line.substr(at + skip);
        auto end = v.find_first_of("\"\t");
        return v.substr(0, end);
      };
      result.substitutions.push_back(
          fmt::format("{}: \"{}\" is not supported by the slicing engine, \"{}\" used", field(k, 7),
                      field(l, 10), field(s, 15)));
      continue;
    }
    if (line.find("[trace]") != std::string::npos || line.find(" => ") != std::string::npos)
      continue;
    if (!line.empty() && line != "\r") messages.push_back(line);
  }
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  // An exit status of 0 is not enough: the output file must exist too.
  if (!ok || !fs::exists(run.output, ec)) {
    std::string msg;
    // The error quotes the last six messages: of nine, those with index 3 to 8. With none, the
    // signal or exit status is given instead.
    std::size_t from = messages.size() > 6 ? messages.size() - 6 : 0;
    for (std::size_t i = from; i < messages.size(); ++i) {
      if (!msg.empty()) msg += "; ";
      msg += messages[i];
    }
    if (msg.empty())
      msg = WIFSIGNALED(status) ? fmt::format("killed by signal {}", WTERMSIG(status))
                                : fmt::format("exit status {}", WEXITSTATUS(status));
    return std::unexpected("slicing engine failed: " + msg);
  }
  return result;
}

// Returns a message if writing in `dir` fails for lack of space, and an empty string otherwise,
// also when another error prevents the test.
std::string full_volume_cause(const fs::path& dir) {
  // A nameless file, so that nothing is left behind; a file system without them tells nothing.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errno == ENOSPC ? fmt::format("writing in {}: {}", dir.string(), std::strerror(ENOSPC))
                           : std::string();
  }
  // More than the few bytes a nearly full volume still takes.
  static const std::string kProbe(64 * 1024, '\0');
  std::size_t written = 0;
  int error = 0;
  while (written < kProbe.size()) {
    const ssize_t n = ::write(fd, kProbe.data() + written, kProbe.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes and sets no error is counted as a full volume.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error != ENOSPC) return {};
  return fmt::format("writing in {}: {}", dir.string(), std::strerror(ENOSPC));
}

void kill_running_engine() {
  // The killed engine is not reaped here: the wait in run_engine returns and reports the failed
  // slice.
  if (pid_t pid = g_engine_pid.load(); pid > 0) ::kill(pid, SIGKILL);
}

std::uint32_t count_layers(const fs::path& gcode) {
  std::ifstream in(gcode, std::ios::binary);
  std::string line;
  std::uint32_t n = 0;
  while (std::getline(in, line)) {
    // Counts the lines that begin with the marker; a file that cannot be opened gives 0.
    if (line.rfind(";LAYER_CHANGE", 0) == 0) ++n;
  }
  return n;
}

}  // namespace slicer_daemon
