#include "engine.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace slicer_daemon {
namespace {

namespace fs = std::filesystem;

std::atomic<pid_t> g_engine_pid{0};

std::string number_text(const nlohmann::json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  double d = v.get<double>();
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  return fmt::format("{}", d);
}

// The engine's text of one value: numbers plainly, booleans as 1/0, lists comma-separated and
// points as XxY.
std::optional<std::string> engine_text(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number()) return number_text(v);
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // The ini form is one line per key; the engine reads "\n" escapes in its G-code texts.
    std::string out;
    for (char c : s) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') continue;
      else out += c;
    }
    return out;
  }
  if (v.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto& e = v[i];
      std::string part;
      if (e.is_array() && e.size() == 2 && e[0].is_number() && e[1].is_number()) {
        part = number_text(e[0]) + "x" + number_text(e[1]);
      } else if (auto t = engine_text(e); t && !e.is_array()) {
        part = *t;
      } else {
        return std::nullopt;
      }
      if (i) out += ',';
      out += part;
    }
    return out;
  }
  return std::nullopt;
}

void add_settings(const nlohmann::json& values, const std::map<std::string, const nlohmann::json*>& defs,
                  const std::set<std::string>& engine_keys, EngineConfig& out,
                  std::set<std::string>& warned) {
  if (!values.is_object()) return;
  for (const auto& [key, value] : values.items()) {
    auto d = defs.find(key);
    if (d == defs.end()) continue;
    const auto& def = *d->second;
    auto ek = def.find("libslic3r_key");
    if (ek == def.end() || !ek->is_string() || ek->get<std::string>().empty()) continue;
    std::string engine_key = ek->get<std::string>();
    // The engine names the bed and its height differently from the catalog.
    if (engine_key == "printable_area") engine_key = "bed_shape";
    if (engine_key == "printable_height") engine_key = "max_print_height";
    if (!engine_keys.contains(engine_key)) {
      if (warned.insert(key).second) {
        out.warnings.push_back(fmt::format("{}: not supported by the slicing engine", key));
      }
      continue;
    }
    nlohmann::json mapped = value;
    auto em = def.find("libslic3r_enum_map");
    if (em != def.end() && em->is_object() && value.is_string()) {
      if (auto m = em->find(value.get<std::string>()); m != em->end() && m->is_string()) {
        mapped = *m;
      }
    }
    auto text = engine_text(mapped);
    if (!text) {
      if (warned.insert(key).second) {
        out.warnings.push_back(fmt::format("{}: value cannot be given to the slicing engine", key));
      }
      continue;
    }
    out.options[engine_key] = *text;
  }
}

std::string read_tail(const fs::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() > max_bytes) all = all.substr(all.size() - max_bytes);
  return all;
}

}  // namespace

fs::path engine_path() {
  const char* env = std::getenv("VANTREL_SLICER_ENGINE");
  if (env != nullptr && env[0] == '/') return env;
  return "/usr/bin/prusa-slicer";
}

std::set<std::string> engine_option_names(const fs::path& engine) {
  std::set<std::string> names;
  char tmpl[] = "/tmp/vantrel-engine-help-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return names;
  fs::path out = tmpl;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string exe = engine.string();
  char* argv[] = {exe.data(), const_cast<char*>("--help-fff"), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(" --", 0) != 0) continue;
    std::string name;
    for (std::size_t i = 3; i < line.size(); ++i) {
      char c = line[i];
      if (c == ' ' || c == ',') break;
      name += c == '-' ? '_' : c;
    }
    if (!name.empty()) names.insert(name);
  }
  fs::remove(out);
  return names;
}

EngineConfig translate_config(const nlohmann::json& document, const nlohmann::json& catalog,
                              const std::set<std::string>& engine_keys) {
  std::map<std::string, const nlohmann::json*> defs;
  if (auto it = catalog.find("defs"); it != catalog.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.is_object() && d.contains("key") && d["key"].is_string()) {
        defs[d["key"].get<std::string>()] = &d;
      }
    }
  }
  EngineConfig out;
  std::set<std::string> warned;
  if (!document.is_object()) return out;
  auto section = [&](const char* name) -> const nlohmann::json& {
    static const nlohmann::json kNull;
    auto it = document.find(name);
    return it == document.end() ? kNull : *it;
  };
  add_settings(section("machine"), defs, engine_keys, out, warned);
  if (const auto& ex = section("extruders"); ex.is_array() && !ex.empty()) {
    add_settings(ex[0], defs, engine_keys, out, warned);
  }
  if (const auto& fl = section("filaments"); fl.is_array() && !fl.empty()) {
    add_settings(fl[0], defs, engine_keys, out, warned);
  }
  add_settings(section("process"), defs, engine_keys, out, warned);
  return out;
}

std::string to_ini(const std::map<std::string, std::string>& options) {
  std::string out;
  for (const auto& [k, v] : options) out += k + " = " + v + "\n";
  return out;
}

std::expected<EngineResult, std::string> run_engine(const fs::path& engine, const EngineRun& run) {
  fs::path log = run.data_dir / "engine.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", log.string(), std::strerror(errno)));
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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  // No POSIX_SPAWN_SETPGROUP: the engine stays in the daemon's process group.
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  if (rc != 0) {
    return std::unexpected(fmt::format("cannot start the slicing engine {}: {}", args[0], std::strerror(rc)));
  }
  g_engine_pid = pid;
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      g_engine_pid = 0;
      return std::unexpected(std::string("lost the slicing engine"));
    }
  }
  g_engine_pid = 0;
  std::string text = read_tail(log, 1 << 20);
  EngineResult result;
  result.peak_rss_kib = usage.ru_maxrss;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> messages;
  while (std::getline(lines, line)) {
    // Substitution lines: <tab>key = "k"<tab> loaded = "v<tab>substituted = "w"
    auto k = line.find("key = \"");
    auto l = line.find("loaded = \"");
    auto s = line.find("substituted = \"");
    if (k != std::string::npos && l != std::string::npos && s != std::string::npos) {
      auto field = [&](std::size_t at, std::size_t skip) {
        std::string v = line.substr(at + skip);
        auto end = v.find_first_of("\"\t");
        return v.substr(0, end);
      };
      result.substitutions.push_back(fmt::format("{}: \"{}\" is not supported by the slicing engine, \"{}\" used",
                                                 field(k, 7), field(l, 10), field(s, 15)));
      continue;
    }
    if (line.find("[trace]") != std::string::npos || line.find(" => ") != std::string::npos) continue;
    if (!line.empty() && line != "\r") messages.push_back(line);
  }
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  if (!ok || !fs::exists(run.output, ec)) {
    std::string msg;
    std::size_t from = messages.size() > 6 ? messages.size() - 6 : 0;
    for (std::size_t i = from; i < messages.size(); ++i) {
      if (!msg.empty()) msg += "; ";
      msg += messages[i];
    }
    if (msg.empty()) msg = WIFSIGNALED(status) ? fmt::format("killed by signal {}", WTERMSIG(status))
                                                : fmt::format("exit status {}", WEXITSTATUS(status));
    return std::unexpected("slicing engine failed: " + msg);
  }
  return result;
}

void kill_running_engine() {
  if (pid_t pid = g_engine_pid.load(); pid > 0) ::kill(pid, SIGKILL);
}

std::uint32_t count_layers(const fs::path& gcode) {
  std::ifstream in(gcode, std::ios::binary);
  std::string line;
  std::uint32_t n = 0;
  while (std::getline(in, line)) {
    if (line.rfind(";LAYER_CHANGE", 0) == 0) ++n;
  }
  return n;
}

}  // namespace slicer_daemon
