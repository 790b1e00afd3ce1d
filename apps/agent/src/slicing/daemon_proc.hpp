#pragma once
// Finding, starting and ending the slicing daemon. The daemon runs as the leader of a process
// group of its own, which its engine shares: ending the group ends both, and releasing a
// DaemonProcess always ends the group. Its READY line names the port and token of its control
// channel; the token never reaches a log (the line is logged with the token's value replaced).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace slicing {

inline constexpr std::string_view kDaemonFileName = "vantrel-slicer-daemon";
inline constexpr auto kReadyLimit = std::chrono::seconds(30);

struct ReadyInfo {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const ReadyInfo&) const = default;
};

struct StartError {
  enum class Kind { NotFound, Spawn, Exited, NotReady };
  Kind kind;
  std::vector<std::filesystem::path> tried;  // NotFound
  std::string detail{};                      // Spawn: "<path>: <os text>"; Exited: the stderr tail
  std::chrono::seconds waited{0};            // NotReady
  std::string text() const;
};

std::vector<std::filesystem::path> daemon_candidates(const std::filesystem::path& agent_exe);
std::expected<std::filesystem::path, StartError> first_existing(
    const std::filesystem::path& agent_exe);
// $VANTREL_DAEMON_PATH when set and not empty (the only candidate then), else the candidates
// around the agent's own executable.
std::expected<std::filesystem::path, StartError> find_daemon_binary();

std::optional<ReadyInfo> parse_ready_line(std::string_view line);
// The line with the value of every "token=" word replaced, for the log.
std::string redact_ready_line(std::string_view line);

class DaemonProcess {
 public:
  // Starts `exe serve --port 0` and waits at most `limit` for its READY line.
  static boost::asio::awaitable<std::expected<std::unique_ptr<DaemonProcess>, StartError>> spawn(
      std::filesystem::path exe, std::chrono::seconds limit);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const ReadyInfo& ready() const;
  std::string stderr_tail() const;
  int pid() const;
  // Kills the daemon's group at once (it is reaped on release).
  void kill_group_now();
  // Terminates the daemon's group and reaps it (5 s, then a kill). Never fails.
  boost::asio::awaitable<void> shutdown();

  struct State;

 private:
  explicit DaemonProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace slicing
