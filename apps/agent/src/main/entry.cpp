#include "main/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <optional>

#include "base/error.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/log_captures.hpp"
#include "base/runtime.hpp"
#include "endpoint/build_info.hpp"
#include "main/cli.hpp"
#include "main/info_report.hpp"
#include "main/run_agent.hpp"
#include "platform/process.hpp"

namespace startup {
namespace {

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Hashes the executable (once) and logs the line that must open every log.
void log_build_identity() {
  const auto& binary = endpoint::binary_info();
  base::log::info("agent build identity",
                  {{"build", endpoint::to_ordered_json(endpoint::build_info()).dump()},
                   {"binary", endpoint::to_ordered_json(binary).dump()}});
}

}  // namespace

int main_entry(int argc, char** argv) {
  base::keep_large_blocks_apart();
  auto log_captures = std::make_shared<base::LogCaptures>(200);
  base::log::install(log_captures);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_cli(args);
  // `run` starts its key derivation first, then the hash of the executable beside it; run_agent
  // opens the database beside both and holds its lines until the build identity is out.
  // The data folder is taken before anything in it is read: a refused start touches nothing.
  std::optional<HeldDataFolder> held;
  std::exception_ptr not_held;
  KeystoreOpening keystore_opening;
  BuildIdentityLine build_identity;
  if (auto* run = std::get_if<Cli>(&parsed); run && run->command == CliCommand::Run) {
    platform::raise_open_file_limit();
    try {
      held = hold_data_folder();
      keystore_opening = start_keystore_opening();
    } catch (const base::Error&) {
      not_held = std::current_exception();
    }
    build_identity = std::async(std::launch::async, log_build_identity);
  } else {
    log_build_identity();
  }

  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    write_fd(exit->to_stdout ? STDOUT_FILENO : STDERR_FILENO, exit->text);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);

  try {
    if (cli.command == CliCommand::Info) {
      std::string report;
      try {
        write_info_report(report);
      } catch (...) {
        write_fd(STDOUT_FILENO, report);
        throw;
      }
      write_fd(STDOUT_FILENO, report);
      return 0;
    }
    if (not_held) {
      build_identity.get();
      std::rethrow_exception(not_held);
    }
    base::Runtime runtime;
    run_agent(cli, log_captures, runtime, *held, std::move(keystore_opening),
              std::move(build_identity));
    return 0;
  } catch (const base::Error&) {
    write_fd(STDERR_FILENO, base::report(std::current_exception()) + "\n");
    return 1;
  }
}

}  // namespace startup
