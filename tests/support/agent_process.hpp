#pragma once
// Runs the real agent binary as a child process with its own environment, and follows its
// standard error line by line.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

// The whole file as bytes; empty when it does not exist or cannot be read (tests poll for files
// the agent has yet to write).
std::string read_text(const std::filesystem::path& path);

// A fresh, empty folder under the system temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment of an agent whose XDG data home is `dir`: the default log level and the
// dual-extruder switch at its default, whatever the test's own environment sets.
std::map<std::string, std::string> agent_env(const TempDir& dir);
// The agent's data folder in the XDG data home `dir`.
std::filesystem::path data_folder(const TempDir& dir);

class AgentProcess {
 public:
  // Starts `binary args...` with the current environment changed by `env` (an empty value
  // unsets the variable). Standard output is collected too.
  AgentProcess(const std::filesystem::path& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  ~AgentProcess();  // kills the process if it still runs

  int pid() const { return pid_; }

  // Waits for a stderr JSON log line whose fields.message equals `message`; nothing on timeout or
  // when the process ended first.
  std::optional<nlohmann::json> wait_for_log(
      const std::string& message, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int signo);
  // The exit status (the signal number + 128 when killed by one); nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string stderr_text() const;
  std::string stdout_text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int pid_ = -1;
};

// Runs to completion: {exit status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult run_agent_to_end(const std::filesystem::path& binary,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace support
