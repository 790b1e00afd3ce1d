#include "main/info_report.hpp"

#include "endpoint/build_info.hpp"
#include "main/data_dir.hpp"

namespace startup {

void write_info_report(std::string& out) {
  out += "Build: " + endpoint::to_ordered_json(endpoint::build_info()).dump() + "\n";
  out += "Binary: " + endpoint::to_ordered_json(endpoint::binary_info()).dump() + "\n";
  auto dir = data_dir();
  auto line = [&](std::string_view label, const std::filesystem::path& p) {
    out += fmt::format("  {:<18}{}\n", label, p.string());
  };
  out += "App data directory: " + dir.string() + "\n";
  line("endpoint file:", dir / "agent.endpoint");
  line("database:", dir / "agent.db");
  line("jobs/:", dir / "jobs");
  line("outbox/:", dir / "outbox");
  line("logs/:", dir / "logs");
}

}  // namespace startup
