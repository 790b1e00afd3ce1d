#pragma once
// The command line: `run` or `info`, and three global options accepted before or after the
// subcommand.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace startup {

enum class CliCommand { Run, Info };

struct Cli {
  std::optional<std::string> lumen_url;  // unchecked here; `run` validates it
  bool accept_new_lumen_url = false;
  bool i_understand_risk = false;
  CliCommand command = CliCommand::Run;
};

// What the process does instead of running when the command line says so: print `text` to
// standard output (help, version: status 0) or standard error (errors, no arguments: status 2).
struct CliExit {
  int status;
  bool to_stdout;
  std::string text;
};

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace startup
