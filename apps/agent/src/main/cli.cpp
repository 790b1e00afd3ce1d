#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include "endpoint/build_info.hpp"

namespace startup {
namespace {

constexpr const char* kProgram = "vantrel-slicer-agent";
constexpr const char* kAbout =
    "Vantrel Ruridu long-running user-level agent (printer connectivity, VantrelLumen client, "
    "host of the assistant's supervisor)";

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  Cli cli;
  std::string lumen_url;
  CLI::App app{kAbout, kProgram};
  app.fallthrough(true);  // the global options may follow the subcommand
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, endpoint::kAgentVersion),
                       "Print version");
  auto* url_opt = app.add_option(
      "--lumen-url", lumen_url,
      "Override VantrelLumen URL (default: the VantrelRevazi/ folder of the S3-backed CDN pull "
      "zone where signed profile bundles will be published, see DEFAULT_LUMEN_URL). Any value "
      "whose host is not under the vantrel.example domain requires the additional "
      "--accept-new-lumen-url --i-understand-risk flags");
  url_opt->option_text("LUMEN_URL");
  app.add_flag("--accept-new-lumen-url", cli.accept_new_lumen_url,
               "Acknowledge that the configured --lumen-url is non-default. Must be paired with "
               "--i-understand-risk");
  app.add_flag("--i-understand-risk", cli.i_understand_risk,
               "Acknowledge the security implications of pointing the agent at a non-default "
               "VantrelLumen (custom signing keys, telemetry, bundle trust). Must be paired with "
               "--accept-new-lumen-url");
  auto* run = app.add_subcommand("run", "Run the agent (default startup mode for system service)");
  auto* info = app.add_subcommand("info", "Print where the agent stores data on this OS");
  auto* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("topic", help_topics);
  app.require_subcommand(0, 1);

  // Taken before parsing: once a subcommand is selected, help() describes that subcommand.
  const std::string main_help = app.help();
  if (args.empty()) return CliExit{2, false, main_help};

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, true, app.help()};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, true, std::string(e.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    return CliExit{2, false,
                   fmt::format("error: {}\n\nUsage: {} [OPTIONS] <COMMAND>\n\nFor more "
                               "information, try '--help'.\n",
                               e.what(), kProgram)};
  }
  if (help->parsed()) {
    if (!help_topics.empty()) {
      if (help_topics[0] == "run") return CliExit{0, true, run->help()};
      if (help_topics[0] == "info") return CliExit{0, true, info->help()};
      return CliExit{2, false,
                     fmt::format("error: unrecognized subcommand '{}'\n\nUsage: {} [OPTIONS] "
                                 "<COMMAND>\n\nFor more information, try '--help'.\n",
                                 help_topics[0], kProgram)};
    }
    return CliExit{0, true, main_help};
  }
  if (!run->parsed() && !info->parsed()) {
    return CliExit{2, false,
                   fmt::format("error: '{}' requires a subcommand but one was not provided\n  "
                               "[subcommands: run, info, help]\n\nUsage: {} [OPTIONS] "
                               "<COMMAND>\n\nFor more information, try '--help'.\n",
                               kProgram, kProgram)};
  }
  if (url_opt->count() > 0) cli.lumen_url = lumen_url;
  cli.command = info->parsed() ? CliCommand::Info : CliCommand::Run;
  return cli;
}

}  // namespace startup
