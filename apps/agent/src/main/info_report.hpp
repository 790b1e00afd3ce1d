#pragma once
// The `info` subcommand: the build identity and where the agent keeps its data.
#include <string>

namespace startup {

// The report's lines. Throws base::Error after the first two lines are written to `out` when the
// data folder cannot be determined.
void write_info_report(std::string& out);

}  // namespace startup
