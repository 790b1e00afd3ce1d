#pragma once
// The slicing engine behind the daemon: the Debian command-line slicer, run as a child process
// without a shell, in a data folder of the daemon's own and in the daemon's process group, so
// that ending the daemon's group ends the engine too. Everything here blocks; the server runs it
// off its io thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "translate.hpp"

namespace slicer_daemon {

// The engine executable: $VANTREL_SLICER_ENGINE when set to an absolute path, else the packaged
// /usr/bin/prusa-slicer.
std::filesystem::path engine_path();

// The option names the engine accepts (from its --help-fff listing, every alias of an option),
// '-' turned to '_'.
std::set<std::string> engine_option_names(const std::filesystem::path& engine);

// engine_option_names, kept in `cache_dir` for as long as the engine file stays the same (its
// path, size and modification time): the listing costs a start of the engine on every slice
// otherwise.
std::set<std::string> cached_engine_option_names(const std::filesystem::path& engine,
                                                 const std::filesystem::path& cache_dir);

// The same listing with each option's description, which ends "(values; default: x)".
std::map<std::string, std::string> engine_option_help(const std::filesystem::path& engine);

// The catalog the daemon ships with (the agent's settings catalog, compiled in).
const nlohmann::json& shipped_catalog();

struct EngineRun {
  std::vector<std::string> models;  // STL files
  std::filesystem::path ini;
  std::filesystem::path output;
  std::filesystem::path data_dir;
  double center_x = 0, center_y = 0;
};

struct EngineResult {
  std::vector<std::string> substitutions;  // "key: loaded -> substituted"
  long peak_rss_kib = 0;                   // the engine's peak resident memory
  double seconds = 0;                      // the engine's wall time
};

// Runs the engine to completion; the failure text holds the engine's own message.
std::expected<EngineResult, std::string> run_engine(const std::filesystem::path& engine,
                                                    const EngineRun& run);

// Why an engine that failed in `dir` may have said nothing: the volume is full (its messages go
// to a file there too). "writing in <dir>: No space left on device" when a small write there
// fails so, else empty.
std::string full_volume_cause(const std::filesystem::path& dir);

// Kills the engine run_engine waits for, if any (the daemon is ending).
void kill_running_engine();

// Layer changes in a G-code file.
std::uint32_t count_layers(const std::filesystem::path& gcode);

}  // namespace slicer_daemon
